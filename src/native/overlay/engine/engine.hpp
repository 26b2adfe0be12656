// The overlay engine in one include: configuration normaliser, state records,
// control actions with wheel and snapshot, and the LIVE activity ingest.
// Pure code: no network, no database, no files, no clock of its own.
#pragma once

#include "native/overlay/engine/actions.hpp"     // IWYU pragma: export
#include "native/overlay/engine/config.hpp"      // IWYU pragma: export
#include "native/overlay/engine/ingest.hpp"      // IWYU pragma: export
#include "native/overlay/engine/state.hpp"       // IWYU pragma: export
