// The web client's only door to the native core: window.velmoraDesktop.
// Runs in the top frame of the local origin before the page's own scripts.
// What it needs from the page (fetch, timers, JSON, message channels) is taken
// now, so a page that later replaces or breaks those keeps a working bridge.

// Speech by the account service. `voices` gives the catalogue at call time
// (the web client supplies it after this script has run); `notify` gets the
// service's error reply, or null after a success. The local server relays a
// POST to the service only with the session `token`.
function createServerTts(token, voices, timeoutMs, notify) {
  const fetchNow = window.fetch.bind(window);
  const setTimer = window.setTimeout.bind(window);
  const clearTimer = window.clearTimeout.bind(window);
  const Controller = window.AbortController;
  const stringify = JSON.stringify;
  const AUDIO_TYPE = /^\s*audio\/(?:wav|x-wav|wave)\s*(?:;.*)?$/i;
  const MAX_BYTES = 4000000;
  let running = null;

  const cancelled = () => new DOMException('Speech synthesis cancelled', 'AbortError');

  function cancel() {
    const job = running;
    if (!job) return;
    running = null;
    job.cancelled = true;
    clearTimer(job.timer);
    job.controller.abort();
  }

  // The body, or null when it grows past the limit.
  async function readBody(response) {
    if (!response.body) return new Uint8Array(0);
    const reader = response.body.getReader();
    const parts = [];
    let total = 0;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      total += value.byteLength;
      if (total > MAX_BYTES) {
        reader.cancel().catch(() => {});
        return null;
      }
      parts.push(value);
    }
    const bytes = new Uint8Array(total);
    let offset = 0;
    for (const part of parts) {
      bytes.set(part, offset);
      offset += part.byteLength;
    }
    return bytes;
  }

  const isWave = (b) => b.length > 44 && String.fromCharCode(b[0], b[1], b[2], b[3]) === 'RIFF' &&
    String.fromCharCode(b[8], b[9], b[10], b[11]) === 'WAVE';

  async function synthesize(voiceId, text) {
    const catalogue = voices();
    const voice = Array.isArray(catalogue) ? catalogue.find((v) => v && v.desktopId === voiceId) : undefined;
    if (!voice) return { ok: false, error: 'server-tts-voice' };
    if (typeof text !== 'string' || !text.trim() || text.length > 320) return { ok: false, error: 'server-tts-text' };
    cancel();
    const job = { controller: new Controller(), timer: 0, timedOut: false, cancelled: false };
    job.timer = setTimer(() => {
      job.timedOut = true;
      job.controller.abort();
    }, timeoutMs);
    running = job;
    // A cancelled request rejects, so the caller can tell it from a failure.
    const give = (result) => {
      if (job.cancelled) throw cancelled();
      return result;
    };
    const fail = (error) => give({ ok: false, error });
    try {
      const response = await fetchNow(`${location.origin}/api/tts/synthesize`, {
        method: 'POST',
        credentials: 'include',
        headers: { 'content-type': 'application/json', accept: 'audio/wav', 'x-velmora-desktop': token },
        body: stringify({ voice: voice.id, text, rate: 1 }),
        signal: job.controller.signal,
      });
      if (!response.ok) {
        let body = {};
        try {
          body = await response.json();
        } catch (e) {
          body = {};
        }
        if (!job.controller.signal.aborted) notify(body);
        if (response.status === 401) return fail('server-tts-auth');
        if (response.status === 429) return fail('server-tts-limit');
        return fail('server-tts-unavailable');
      }
      if (!AUDIO_TYPE.test(response.headers.get('content-type') || '')) return fail('server-tts-audio');
      const audio = await readBody(response);
      if (!audio || !isWave(audio)) return fail('server-tts-audio');
      give(null);
      notify(null);
      return { ok: true, audio };
    } catch (e) {
      return fail(job.timedOut ? 'server-tts-timeout' : 'server-tts-unavailable');
    } finally {
      clearTimer(job.timer);
      if (running === job) running = null;
    }
  }

  return { synthesize, cancel };
}

// Installs window.velmoraDesktop. `smokeRole` is "main" or "obs" in the
// desktop smoke test, else null; `smokeCreator` a nick for its LIVE check.
function installBridge(token, smokeRole, smokeCreator) {
  if (Object.prototype.hasOwnProperty.call(window, 'velmoraDesktop')) return;
  const origin = location.origin;
  const fetchNow = window.fetch.bind(window);
  const setTimer = window.setTimeout.bind(window);
  const clearTimer = window.clearTimeout.bind(window);
  const Controller = window.AbortController;
  const Decoder = window.TextDecoder;
  const Channel = window.MessageChannel;
  const Custom = window.CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const clock = performance.now.bind(performance);
  const randomId = typeof crypto.randomUUID === 'function' ? crypto.randomUUID.bind(crypto) : () => {
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  };
  const addListener = window.addEventListener.bind(window);
  const dispatchWindowEvent = window.dispatchEvent.bind(window);
  // The page may have replaced the console; logging must never break the bridge.
  const log = (level, ...args) => {
    try {
      console[level](...args);
    } catch (e) {
      // nothing to do
    }
  };

  const TIMEOUTS = { startupPhase: 5000, connectLive: 8000, disconnectLive: 8000 };
  const LANES = {
    getCreatorLiveStatus: 'creator-status',
    getCreatorAvatar: 'creator-avatar',
    saveCreatorAvatar: 'creator-avatar',
    deleteCreatorAvatar: 'creator-avatar',
    clearCreatorAvatars: 'creator-avatar',
  };
  const PLAIN = ['startupPhase', 'getAppUpdateState', 'checkForAppUpdates', 'downloadAppUpdate', 'installAppUpdate',
    'getLiveTools', 'setLiveTools', 'startAudioDucking', 'stopAudioDucking', 'saveUserData', 'setMinimizeToTray',
    'listCustomSounds', 'deleteCustomSound', 'clearCustomSounds', 'getCreatorAvatar', 'saveCreatorAvatar',
    'deleteCreatorAvatar', 'clearCreatorAvatars', 'getCreatorLiveStatus', 'obsGetStatus', 'obsConfigure',
    'obsConnect', 'obsDisconnect', 'obsListScenes', 'obsSetScene', 'obsListSceneItems', 'obsSetSceneItem',
    'obsListInputs', 'obsGetInputText', 'obsSetInputText', 'obsSaveReplay', 'obsDuck', 'obsRestore'];
  const STREAM_IDLE_MS = 28000;
  const SLICE_MS = 8;
  const EMPTY_DOCUMENT = { schema: 2, updatedAt: 0, values: {} };

  const listeners = new Set();
  const lanes = new Map();
  const inFlight = new Map();
  let connectionId = '';
  let stream = null;
  let hydration = null;

  // One native command call.
  async function call(command, args) {
    const timeout = TIMEOUTS[command];
    const controller = timeout ? new Controller() : null;
    const timer = timeout ? setTimer(() => controller.abort(), timeout) : 0;
    try {
      const response = await fetchNow(`${origin}/__nevri/rpc/${command}`, {
        method: 'POST',
        headers: { 'x-velmora-desktop': token, 'content-type': 'application/json' },
        body: stringify(args),
        signal: controller ? controller.signal : undefined,
        cache: 'no-store',
      });
      if (!response.ok) throw new Error(`Desktop operation failed: ${command}`);
      return await response.json();
    } finally {
      if (timer) clearTimer(timer);
    }
  }

  // Slow creator look-ups run one at a time per lane, and an identical call
  // that is still on its way is shared instead of sent again.
  function laneCall(lane, command, args) {
    const key = stringify([command, ...args]);
    const shared = inFlight.get(key);
    if (shared) return shared;
    const previous = lanes.get(lane) || Promise.resolve();
    const promise = previous.catch(() => {}).then(() => call(command, args));
    lanes.set(lane, promise);
    inFlight.set(key, promise);
    const settle = () => {
      if (inFlight.get(key) === promise) inFlight.delete(key);
      if (lanes.get(lane) === promise) lanes.delete(lane);
    };
    promise.then(settle, settle);
    return promise;
  }

  function send(command, args) {
    try {
      const lane = LANES[command];
      return lane ? laneCall(lane, command, args) : call(command, args);
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function dispatch(packet) {
    if (packet && typeof packet === 'object' && packet.kind === 'close' && connectionId && packet.id === connectionId) {
      connectionId = '';
    }
    for (const listener of [...listeners]) {
      try {
        listener(packet);
      } catch (e) {
        log('error', 'Błąd obsługi zdarzenia LIVE', e);
      }
    }
  }

  // Ends a stream if it is still the running one. `notify` is false for a
  // stream that never opened: its caller reports that failure itself.
  function closeStream(s, reason, notify = true) {
    if (stream !== s) return;
    clearTimer(s.timer);
    s.timer = 0;
    stream = null;
    s.controller.abort();
    if (notify && connectionId) dispatch({ id: connectionId, kind: 'close', code: 1011, reason });
  }

  const yieldToPage = () => new Promise((resolve) => {
    const channel = new Channel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });

  async function readStream(s, body) {
    const reader = body.getReader();
    const decoder = new Decoder();
    let pending = '';
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (stream !== s || done) break;
        s.arm();
        // Time spent waiting for the network is not the page's: a slice starts with each chunk.
        let slice = clock();
        pending += decoder.decode(value, { stream: true });
        let start = 0;
        for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n', start)) {
          const line = pending.slice(start, end);
          start = end + 1;
          if (!line) continue;
          let packet;
          try {
            packet = parse(line);
          } catch (e) {
            log('warn', 'Nieprawidłowa ramka lokalnego LIVE', e);
            continue;
          }
          dispatch(packet);
          if (clock() - slice >= SLICE_MS) {
            await yieldToPage();
            if (stream !== s) return;
            slice = clock();
          }
        }
        pending = pending.slice(start);
      }
    } catch (e) {
      // A broken read ends the stream like its end does.
    }
    closeStream(s, 'local-stream-closed');
  }

  function ensureEventStream() {
    if (stream) return stream.ready;
    const s = { controller: new Controller(), timer: 0, ready: null };
    s.arm = () => {
      clearTimer(s.timer);
      s.timer = setTimer(() => closeStream(s, 'local-stream-timeout'), STREAM_IDLE_MS);
    };
    stream = s;
    s.arm();
    s.ready = (async () => {
      let response;
      try {
        response = await fetchNow(`${origin}/__nevri/events`, {
          headers: { 'x-velmora-desktop': token },
          signal: s.controller.signal,
          cache: 'no-store',
        });
      } catch (e) {
        closeStream(s, 'local-rpc', false);
        throw e;
      }
      if (!response.ok || !response.body) {
        closeStream(s, 'local-rpc', false);
        throw new Error('Desktop event stream unavailable');
      }
      // Closed while the answer was on its way (time-out, page hidden).
      if (stream !== s) throw new Error('Desktop event stream unavailable');
      s.arm();
      readStream(s, response.body);
    })();
    return s.ready;
  }

  async function connectLive(id, username) {
    connectionId = id;
    try {
      await ensureEventStream();
      if (connectionId !== id) return;
      const accepted = await call('connectLive', [id, username]);
      if (accepted === false && connectionId === id) dispatch({ id, kind: 'close', code: 1008 });
    } catch (e) {
      if (connectionId === id) dispatch({ id, kind: 'close', code: 1011, reason: 'local-rpc' });
    }
  }

  function disconnectLive(id) {
    if (connectionId && connectionId === id) connectionId = '';
    call('disconnectLive', [id]).catch(() => {});
  }

  function onLive(callback) {
    if (typeof callback !== 'function') return () => {};
    listeners.add(callback);
    return () => {
      listeners.delete(callback);
    };
  }

  function loadUserData() {
    if (!hydration) hydration = call('loadUserData', []).catch(() => EMPTY_DOCUMENT);
    return hydration;
  }

  function decodeBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function encodeBase64(bytes) {
    const pieces = [];
    for (let i = 0; i < bytes.length; i += 0x8000) {
      pieces.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    }
    return btoa(pieces.join(''));
  }

  function asBytes(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    if (Array.isArray(value)) return Uint8Array.from(value);
    return null;
  }

  async function getCustomSound(id) {
    const reply = await call('getCustomSound', [id]);
    if (!reply || typeof reply !== 'object' || !('bytes' in reply)) return reply;
    return { ...reply, bytes: decodeBase64(reply.bytes) };
  }

  function saveCustomSound(sound) {
    try {
      const copy = sound && typeof sound === 'object' ? { ...sound } : sound;
      const bytes = copy && typeof copy === 'object' ? asBytes(copy.bytes) : null;
      if (bytes) copy.bytes = encodeBase64(bytes);
      return call('saveCustomSound', [copy]);
    } catch (e) {
      return Promise.reject(e);
    }
  }

  const tts = createServerTts(token, () => window.VelmoraPiperVoices, 30000, (detail) => {
    try {
      dispatchWindowEvent(new Custom('velq-server-tts-quota', { detail }));
    } catch (e) {
      log('error', e);
    }
  });

  const api = {};
  for (const name of PLAIN) api[name] = (...args) => send(name, args);
  Object.assign(api, {
    connectLive,
    disconnectLive,
    onLive,
    loadUserData,
    synthesizePiper: (voice, text) => tts.synthesize(voice, text),
    cancelPiperSynthesis: async () => {
      tts.cancel();
      return { ok: true };
    },
    getCustomSound,
    saveCustomSound,
    openObsSettings(language) {
      call('openObsSettings', [language]).catch(() => {});
    },
  });
  Object.defineProperty(window, 'velmoraDesktop', {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
    enumerable: true,
  });

  addListener('pagehide', () => {
    tts.cancel();
    connectionId = '';
    if (stream) closeStream(stream, 'local-stream-closed');
  }, { once: true });

  if (!smokeRole) return;

  // The desktop smoke test: the page checks itself and reports to the native side.
  const shown = smokeRole === 'main'
    ? new Promise((resolve) => addListener('velq-desktop-shown', resolve, { once: true }))
    : null;
  // Steps and the report reach the native side in the order they were made.
  let smokeQueue = Promise.resolve();
  const smokeSend = (command, args) => {
    smokeQueue = smokeQueue.then(() => call(command, args)).catch(() => {});
    return smokeQueue;
  };
  const step = (text) => smokeSend('rendererSmokeStep', [text]);

  const computed = (selector) => {
    const element = document.querySelector(selector);
    return element ? getComputedStyle(element) : null;
  };

  function liveCheck(creator) {
    return new Promise((resolve) => {
      let chats = 0;
      let stability = 0;
      let overall = 0;
      let finished = false;
      let off = () => {};
      const finish = (passed) => {
        if (finished) return;
        finished = true;
        clearTimer(stability);
        clearTimer(overall);
        off();
        disconnectLive(id);
        step(`Odebrano wiadomości czatu: ${chats}.`);
        resolve(passed);
      };
      const id = randomId();
      off = onLive((packet) => {
        if (!packet || packet.id !== id) return;
        if (packet.kind === 'open') {
          step('Odebrano otwarcie TikTok LIVE.');
          clearTimer(stability);
          stability = setTimer(() => finish(chats > 0), 8000);
        } else if (packet.kind === 'close') {
          step(`Kanał zgłosił kod ${packet.code}.`);
          finish(false);
        } else if (packet.kind === 'message' && packet.data && packet.data.event === 'chat') {
          chats += 1;
        }
      });
      overall = setTimer(() => finish(false), 26000);
      connectLive(id, creator);
    });
  }

  async function smokeLive(creator) {
    step('Otwieranie kanału WebView2 do rdzenia natywnego…');
    try {
      await ensureEventStream();
    } catch (e) {
      step(`Otwieranie kanału: ${e && e.message}`);
      return false;
    }
    step('Kanał otwarty. Uruchamiam konektor TikTok.');
    return liveCheck(creator);
  }

  async function checkMain(state) {
    const tools = await call('getLiveTools', []);
    const heading = computed('.app > .nova-heading');
    const app = computed('.app');
    const menu = computed('.app > .desktop-menu-bar');
    const voices = window.VelmoraPiperVoices;
    state.verified = !!document.querySelector('#betaGate') && !!document.querySelector('#settings') &&
      Array.isArray(voices) && voices.length > 0 &&
      !!heading && heading.gridRowStart === '1' &&
      !!app && app.borderTopWidth === '1px' &&
      (!menu || menu.display === 'none') &&
      !!tools && tools.mode === 'standard';
    if (!state.verified) return;
    await shown;
    if (state.verified && smokeCreator) state.verified = await smokeLive(smokeCreator);
    if (state.verified) await call('openObsSettings', ['pl']);
  }

  async function checkObs(state) {
    const status = await call('obsGetStatus', []);
    state.verified = !!document.querySelector('#accountObsContent') && !!status && status.host === '127.0.0.1';
  }

  async function runSmoke() {
    const state = { verified: false };
    try {
      if (smokeRole === 'main') await checkMain(state);
      else if (smokeRole === 'obs') await checkObs(state);
    } catch (e) {
      log('error', 'Próba uruchomienia', e);
    }
    smokeSend('rendererSmokeReady', [smokeRole, state.verified]);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', runSmoke, { once: true });
  } else {
    runSmoke();
  }
}
