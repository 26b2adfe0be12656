/*
 * Builds LivePackets and writes each one as the event stream's line and, for a message, the
 * relay's text. write_packet picks a writer by the body's alternative, each writer appends
 * hand-built JSON through append_json_string and dump_json_to, and write_packet ends the line with
 * a line feed.
 */
#include "native/live/live_packet.hpp"

#include <utility>

#include "base/json.hpp"

namespace velmora::live {

namespace {

// Each writer puts the members in ascending key order, as every object the
// program assembles is written.

void write_open(std::string& out, const std::string& id, const LiveOpen& open) {
  out += "{\"avatar\":";
  append_json_string(open.avatar, out);
  out += ",\"id\":";
  append_json_string(id, out);
  out += ",\"kind\":\"open\"";
  // The room id is written as quoted decimal text, so 7123456789 gives "roomId":"7123456789"; with
  // no room the member is left out.
  if (open.room_id) {
    out += ",\"roomId\":\"";
    out += std::to_string(*open.room_id);
    out += '"';
  }
  out += '}';
}

void write_close(std::string& out, const std::string& id, std::uint16_t code, const std::optional<std::string>* reason) {
  out += "{\"code\":";
  out += std::to_string(code);
  out += ",\"id\":";
  append_json_string(id, out);
  out += ",\"kind\":\"close\"";
  // A null pointer marks an end packet and leaves out the reason member; a present but empty
  // reason writes null.
  if (reason != nullptr) {
    out += ",\"reason\":";
    if (*reason) {
      append_json_string(**reason, out);
    } else {
      out += "null";
    }
  }
  out += '}';
}

// The line, and the relay's message from the same written data.
void write_message(PacketTexts& texts, const std::string& id, const LiveEvent& event,
                   std::optional<std::string_view> relay_creator) {
  std::string& out = texts.line;
  out += "{\"data\":{\"data\":";
  // The offsets mark where the data and the kind text sit in the line, so the relay copies those
  // bytes instead of writing the event a second time.
  const std::size_t data_at = out.size();
  dump_json_to(event.data, out);
  const std::size_t data_end = out.size();
  out += ",\"event\":";
  const std::size_t kind_at = out.size();
  append_json_string(event.kind, out);
  const std::size_t kind_end = out.size();
  out += "},\"id\":";
  append_json_string(id, out);
  out += ",\"kind\":\"message\"}";
  if (!relay_creator) return;
  std::string relay;
  // The 32 spare bytes cover the 29 of fixed keys and punctuation plus the creator's two quotes;
  // escaped or replaced characters only make the string grow past the reserve.
  relay.reserve(data_end - data_at + kind_end - kind_at + relay_creator->size() + 32);
  relay += "{\"creator\":";
  append_json_string(*relay_creator, relay);
  relay += ",\"data\":";
  relay.append(out, data_at, data_end - data_at);
  relay += ",\"event\":";
  relay.append(out, kind_at, kind_end - kind_at);
  relay += '}';
  texts.relay = std::move(relay);
}

}  // namespace

LivePacket open_packet(std::string_view connection_id, std::optional<std::int64_t> room_id, std::string_view avatar) {
  return LivePacket{std::string(connection_id), LiveOpen{std::string(avatar), room_id}};
}

LivePacket message_packet(std::string_view connection_id, LiveEvent event) {
  return LivePacket{std::string(connection_id), std::move(event)};
}

LivePacket close_packet(std::string_view connection_id, LiveClose close) {
  return LivePacket{std::string(connection_id), std::move(close)};
}

LivePacket end_packet(std::string_view connection_id, std::uint16_t code) {
  return LivePacket{std::string(connection_id), LiveEnd{code}};
}

PacketTexts write_packet(const LivePacket& packet, std::optional<std::string_view> relay_creator) {
  PacketTexts texts;
  if (const auto* event = std::get_if<LiveEvent>(&packet.body)) {
    write_message(texts, packet.id, *event, relay_creator);
  } else if (const auto* open = std::get_if<LiveOpen>(&packet.body)) {
    write_open(texts.line, packet.id, *open);
  } else if (const auto* close = std::get_if<LiveClose>(&packet.body)) {
    write_close(texts.line, packet.id, close->code, &close->reason);
  } else {
    // LiveEnd is the only alternative left after the three checks above, so this get cannot throw.
    write_close(texts.line, packet.id, std::get<LiveEnd>(packet.body).code, nullptr);
  }
  // Only the line ends in a line feed; the relay text has none.
  texts.line.push_back('\n');
  return texts;
}

}  // namespace velmora::live
