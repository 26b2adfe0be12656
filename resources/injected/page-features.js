// What only the desktop edition adds to the main window's page: the stored
// settings restored from the native store, the "System" settings group, the
// Piper voices of the speech service, a spoken greeting and a speech
// synthesis that plays those voices. The build puts polish-tts.js before this
// file, so normalizePolishTts is defined next to it.
async function desktopPageFeatures(catalogue, normalizer) {
  if (window.__velmoraDesktopFeaturesInstalled) return;
  const desktop = window.velmoraDesktop || {};
  const voices = Array.isArray(catalogue) ? catalogue : [];
  const PROTECTED_ARRAYS = ['velq-creators', 'velq-archive', 'velq-filters', 'velq-custom-gift-sounds',
    'velq-calendar-categories', 'velq-calendar-events'];
  const PROTECTED_SETTINGS = ['notebook', 'giftSounds', 'calendarCategories', 'calendarEvents', 'ignoredTtsUsers',
    'allowedTtsUsers', 'userSpamPhrases'];
  const TRAY_KEY = 'velq-desktop-minimize-to-tray';
  const TTS_LIMIT = 320;

  const storage = (() => {
    try {
      return window.localStorage;
    } catch (e) {
      return null;
    }
  })();
  const readItem = (key) => {
    try {
      return storage ? storage.getItem(key) : null;
    } catch (e) {
      return null;
    }
  };
  const parseOr = (text, fallback) => {
    try {
      return JSON.parse(text);
    } catch (e) {
      return fallback;
    }
  };
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const readSettings = () => {
    const settings = parseOr(readItem('velq-settings'), null);
    return isObject(settings) ? settings : {};
  };
  const ignore = (promise) => {
    if (promise && typeof promise.catch === 'function') promise.catch(() => {});
  };

  // The value page storage should hold for `key` once the stored document is merged in.
  function mergedValue(key, current, incoming) {
    if (current === null) return incoming;
    if (PROTECTED_ARRAYS.includes(key)) {
      const mine = parseOr(current, []);
      const theirs = parseOr(incoming, []);
      const emptyIncoming = Array.isArray(theirs) && theirs.length === 0;
      return Array.isArray(mine) && mine.length > 0 && emptyIncoming ? current : incoming;
    }
    if (key === 'velq-settings') {
      const mine = parseOr(current, {});
      const theirs = parseOr(incoming, {});
      const base = isObject(mine) ? mine : {};
      const merged = { ...base, ...(isObject(theirs) ? theirs : {}) };
      for (const member of PROTECTED_SETTINGS) {
        const kept = base[member];
        const offered = merged[member];
        if (Array.isArray(kept) && kept.length > 0 && (!Array.isArray(offered) || offered.length === 0)) {
          merged[member] = kept;
        }
      }
      return JSON.stringify(merged);
    }
    return incoming;
  }

  // Merges the stored document into page storage; true when anything was written.
  function hydrate(stored) {
    const values = stored && isObject(stored.values) ? stored.values : null;
    if (!values || !storage) return false;
    let wrote = false;
    for (const [key, incoming] of Object.entries(values)) {
      if (!key.startsWith('velq-') || typeof incoming !== 'string') continue;
      const current = readItem(key);
      const merged = mergedValue(key, current, incoming);
      if (current === merged) continue;
      try {
        storage.setItem(key, merged);
        wrote = true;
      } catch (e) {
        // Not written: counting it would reload the page into the same failure again.
        console.warn(`Nie udało się przywrócić ${key} z lokalnej kopii.`, e);
      }
    }
    return wrote;
  }

  // The web client may restore the stored document itself; otherwise it is merged here.
  if (window.__velmoraCanonicalHydration) {
    let result = null;
    try {
      result = await window.__velmoraCanonicalHydration;
    } catch (e) {
      result = null;
    }
    if (result && result.changed === true) return;
  } else {
    let stored = null;
    try {
      stored = typeof desktop.loadUserData === 'function' ? await desktop.loadUserData() : null;
    } catch (e) {
      stored = null;
    }
    if (hydrate(stored)) {
      location.reload();
      return;
    }
  }

  window.__velmoraDesktopFeaturesInstalled = true;

  // Compared as attribute values, so a name is never read as a selector.
  window.addEventListener('velq-desktop-open-workspace', (event) => {
    const name = event.detail === null || event.detail === undefined ? '' : String(event.detail);
    const target = [...document.querySelectorAll('[data-workspace]')]
      .find((element) => element.getAttribute('data-workspace') === name);
    if (target instanceof HTMLElement) target.click();
  });

  const element = (tag, properties = {}, children = []) => {
    const node = document.createElement(tag);
    Object.assign(node, properties);
    for (const child of children) node.append(child);
    return node;
  };

  function addTraySwitch() {
    const target = document.querySelector('#settings-data') || document.querySelector('#settings');
    if (!target || document.querySelector('#desktopBehaviorSettings')) return;
    const checkbox = element('input', { type: 'checkbox', id: 'desktopMinimizeToTray', className: 'switch' });
    checkbox.checked = readItem(TRAY_KEY) !== 'false';
    const group = element('section', { id: 'desktopBehaviorSettings', className: 'settings-section' }, [
      element('div', { className: 'settings-section-head' }, [
        element('h2', { textContent: 'System' }),
        element('p', { textContent: 'Zachowanie okna programu' }),
      ]),
      element('div', { className: 'settings-card' }, [
        element('label', { className: 'setting-row', htmlFor: 'desktopMinimizeToTray' }, [
          element('span', { className: 'setting-text' }, [
            element('strong', { textContent: 'Przycisk X ukrywa program w zasobniku' }),
            element('small', { textContent: 'Po wyłączeniu tej opcji przycisk X całkowicie zamknie program.' }),
          ]),
          checkbox,
        ]),
      ]),
    ]);
    const codes = document.querySelector('#settings-codes');
    if (codes && codes.parentNode) codes.parentNode.insertBefore(group, codes);
    else target.insertBefore(group, target.firstChild);
    const tellNative = (enabled) => {
      if (typeof desktop.setMinimizeToTray === 'function') {
        try {
          ignore(desktop.setMinimizeToTray(enabled));
        } catch (e) {
          // the flag stays as it was
        }
      }
    };
    checkbox.addEventListener('change', () => {
      try {
        storage.setItem(TRAY_KEY, checkbox.checked ? 'true' : 'false');
      } catch (e) {
        console.warn(e);
      }
      tellNative(checkbox.checked);
    });
    tellNative(checkbox.checked);
  }
  addTraySwitch();

  if (window.VelmoraLiveTools && typeof window.VelmoraLiveTools.install === 'function') {
    try {
      ignore(window.VelmoraLiveTools.install());
    } catch (e) {
      console.error(e);
    }
  }

  // The Piper voices of the page's language in the voice list.
  let watchedSelect = null;
  let selectWatcher = null;
  function ensurePiperOptions() {
    const select = document.querySelector('#voice');
    if (!(select instanceof HTMLSelectElement)) return;
    const settings = readSettings();
    const language = typeof settings.language === 'string' && settings.language ? settings.language : 'pl';
    const eligible = voices.filter((v) => v && v.language === language && typeof v.desktopId === 'string');
    const ids = new Set(eligible.map((v) => v.desktopId));
    for (const option of [...select.options]) {
      if (option.value.startsWith('piper-') && !ids.has(option.value)) option.remove();
    }
    for (const voice of eligible) {
      const label = `${voice.label} — Piper`;
      const option = [...select.options].find((o) => o.value === voice.desktopId);
      if (!option) select.add(new Option(label, voice.desktopId));
      else if (option.textContent !== label) option.textContent = label;
    }
    if (ids.has(settings.voice)) select.value = settings.voice;
    if (select !== watchedSelect) {
      if (selectWatcher) selectWatcher.disconnect();
      watchedSelect = select;
      selectWatcher = new MutationObserver(ensurePiperOptions);
      selectWatcher.observe(select, { childList: true });
    }
  }
  ensurePiperOptions();
  new MutationObserver(ensurePiperOptions).observe(document.querySelector('#settings') || document.body,
    { childList: true, subtree: true });
  window.addEventListener('load', ensurePiperOptions, { once: true });
  window.addEventListener('velq-language-applied', ensurePiperOptions);

  window.__velmoraSpeakGreeting = (payload) => {
    const given = payload && payload.userName !== undefined && payload.userName !== null
      ? String(payload.userName).trim() : '';
    const userName = given || 'użytkowniku';
    const time = new Date().toLocaleTimeString('pl-PL', { hour: '2-digit', minute: '2-digit', hour12: false });
    const utterance = new SpeechSynthesisUtterance(`Witaj ${userName} ponownie. Jest ${time}. Z którym twórcą się łączymy?`);
    const settings = readSettings();
    const rate = Number(settings.rate);
    utterance.rate = rate ? Math.min(1.6, Math.max(0.6, rate)) : 1;
    const volume = settings.volume;
    utterance.volume = typeof volume === 'number' && Number.isFinite(volume) ? Math.min(1, Math.max(0, volume)) : 0.85;
    utterance.__velmoraForce = true;
    window.speechSynthesis.cancel();
    window.speechSynthesis.speak(utterance);
  };

  const synth = window.speechSynthesis;
  if (typeof desktop.synthesizePiper !== 'function' || !synth || synth.__desktopPiperPatched) return;

  const MESSAGES = {
    'server-tts-auth': 'Sesja wygasła. Zaloguj się ponownie, aby korzystać z głosu.',
    'server-tts-limit': 'Limit wiadomości TTS został wykorzystany lub serwer jest zajęty. Sprawdź limity i spróbuj ponownie.',
    'server-tts-timeout': 'Serwer głosu nie odpowiedział na czas. Spróbuj ponownie.',
    'server-tts-unavailable': 'Nie można połączyć się z serwerem głosu. Sprawdź połączenie z internetem.',
    'server-tts-voice': 'Wybrany głos serwerowy jest niedostępny.',
    'server-tts-text': 'Tekst do odczytania musi mieć od 1 do 320 znaków.',
    'server-tts-audio': 'Serwer zwrócił nieprawidłowy plik dźwiękowy.',
    'audio-playback-failed': 'Nie udało się odtworzyć głosu z serwera.',
  };
  const VULGAR = /(?<![\p{L}\p{Nd}_])(?:kurw|chuj|pierdol|jeb|skurwysyn|pizd|cipa)/iu;
  const originalSpeak = synth.speak.bind(synth);
  const originalCancel = synth.cancel.bind(synth);
  let sequence = 0;
  let active = null;
  let cancellations = Promise.resolve();
  let context = null;

  const clamp = (value, low, high) => Math.min(high, Math.max(low, value));
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const queueCancellation = () => {
    cancellations = cancellations.then(() => desktop.cancelPiperSynthesis()).catch(() => {});
  };
  const silenced = (text) => {
    const lower = text.toLowerCase();
    return /(.)\1{5,}/su.test(lower) || lower.includes('http://') || lower.includes('https://') ||
      lower.includes('www.') || lower.length > TTS_LIMIT || VULGAR.test(lower);
  };

  function report(job, code) {
    const known = Object.prototype.hasOwnProperty.call(MESSAGES, code) ? code : 'server-tts-unavailable';
    const label = job.voice && job.voice.label ? job.voice.label : 'Głos TTS';
    window.dispatchEvent(new CustomEvent('velq-tts-playback-error', {
      detail: { code: known, message: `${label}: ${MESSAGES[known]} (kod ${known})`, voiceId: job.voice.desktopId },
    }));
  }

  function releasePlayback(job) {
    clearTimeout(job.playTimer);
    clearTimeout(job.startTimer);
    if (job.audio) {
      try {
        job.audio.pause();
        job.audio.removeAttribute('src');
        job.audio.load();
      } catch (e) {
        // already stopped
      }
      job.audio = null;
    }
    if (job.graph) {
      try {
        job.graph.source.disconnect();
        job.graph.gain.disconnect();
      } catch (e) {
        // already disconnected
      }
      job.graph = null;
    }
    if (job.url) {
      URL.revokeObjectURL(job.url);
      job.url = '';
    }
  }

  // Every Piper utterance ends here exactly once.
  function finish(job, type, code) {
    if (job.finished) return;
    job.finished = true;
    if (active === job) active = null;
    releasePlayback(job);
    if (code) report(job, code);
    const handler = type === 'error' ? job.utterance.onerror : job.utterance.onend;
    if (typeof handler === 'function') {
      try {
        handler.call(job.utterance, { type, error: code || undefined, utterance: job.utterance });
      } catch (e) {
        console.error(e);
      }
    }
  }
  const fail = (job, code) => finish(job, 'error', code || 'server-tts-unavailable');
  const current = (job, seq) => seq === sequence && !job.finished;

  function makeAudio(job, rate) {
    const audio = new Audio();
    audio.preservesPitch = true;
    audio.src = job.url;
    audio.playbackRate = rate;
    audio.addEventListener('ended', () => {
      if (job.audio === audio) finish(job, 'end');
    });
    audio.addEventListener('error', () => {
      if (job.audio === audio) fail(job, 'audio-playback-failed');
    });
    audio.addEventListener('playing', () => {
      if (job.audio !== audio) return;
      clearTimeout(job.startTimer);
      clearTimeout(job.playTimer);
      const seconds = Number.isFinite(audio.duration) && audio.duration > 0 ? audio.duration / rate : 30;
      job.playTimer = setTimeout(() => fail(job, 'audio-playback-failed'), Math.min(seconds * 1000 + 6000, 75000));
    });
    job.audio = audio;
    return audio;
  }

  // Routes the element through a gain node; false when the graph cannot be built.
  function routeThroughGain(job, audio, volume, Context) {
    try {
      if (!context) context = new Context();
      const source = context.createMediaElementSource(audio);
      const gain = context.createGain();
      gain.gain.value = volume;
      source.connect(gain);
      gain.connect(context.destination);
      job.graph = { source, gain };
      return true;
    } catch (e) {
      return false;
    }
  }

  async function play(job, seq, volume, rate) {
    let audio = makeAudio(job, rate);
    const Context = window.AudioContext || window.webkitAudioContext;
    let routed = volume > 1 && typeof Context === 'function' && routeThroughGain(job, audio, volume, Context);
    if (routed && context.state === 'suspended') {
      const resumed = await Promise.race([context.resume().then(() => true, () => false), wait(1500).then(() => false)]);
      if (!current(job, seq)) return;
      if (!resumed) {
        const stale = context;
        context = null;
        try {
          stale.close().catch(() => {});
        } catch (e) {
          // closing is best effort
        }
        releasePlayback(job);
        job.url = URL.createObjectURL(job.blob);
        routed = false;
        // An element once tied to a graph only plays through it: take a fresh one.
        audio = makeAudio(job, rate);
      }
    }
    // An element's volume cannot pass 1; beyond that only the gain path is louder.
    audio.volume = routed ? 1 : Math.min(1, volume);
    job.startTimer = setTimeout(() => fail(job, 'audio-playback-failed'), 8000);
    try {
      await audio.play();
    } catch (e) {
      if (job.audio === audio) fail(job, 'audio-playback-failed');
    }
  }

  async function speakWithPiper(job, seq, settings) {
    const utterance = job.utterance;
    if (Object.prototype.hasOwnProperty.call(settings, 'tts') && !settings.tts && !utterance.__velmoraForce) {
      return finish(job, 'end');
    }
    const text = utterance.text === undefined || utterance.text === null ? '' : String(utterance.text);
    if (settings.cleanSpeech && silenced(text)) return finish(job, 'end');
    let spoken = text;
    if (job.voice.language === 'pl') {
      const normalized = normalizer(text);
      spoken = normalized.length > TTS_LIMIT ? text : normalized;
    }
    utterance.__velmoraSpokenLength = spoken.length;
    await cancellations;
    if (!current(job, seq)) return;
    const result = await desktop.synthesizePiper(job.voice.desktopId, spoken);
    if (!current(job, seq)) return;
    if (!result || result.ok !== true || !result.audio) return fail(job, result && result.error);
    job.blob = new Blob([result.audio], { type: 'audio/wav' });
    job.url = URL.createObjectURL(job.blob);
    const volumeSetting = Object.prototype.hasOwnProperty.call(settings, 'volume') ? settings.volume : utterance.volume;
    const volume = typeof volumeSetting === 'number' && !Number.isNaN(volumeSetting) ? clamp(volumeSetting, 0, 2) : 0;
    const rate = typeof utterance.rate === 'number' && !Number.isNaN(utterance.rate) ? clamp(utterance.rate, 0.5, 2) : 1;
    await play(job, seq, volume, rate);
  }

  synth.speak = function speak(utterance) {
    // Anything but an utterance gets the browser's own answer (a TypeError).
    if (!(utterance instanceof SpeechSynthesisUtterance)) return originalSpeak(utterance);
    if (active && !active.finished) {
      finish(active, 'error');
      queueCancellation();
    }
    const seq = ++sequence;
    const settings = readSettings();
    const chosen = utterance.__velmoraVoice || settings.voice || '';
    const voice = voices.find((v) => v && v.desktopId === chosen);
    if (!voice) return originalSpeak(utterance);
    const job = { utterance, voice, finished: false, audio: null, graph: null, url: '', blob: null, playTimer: 0, startTimer: 0 };
    active = job;
    speakWithPiper(job, seq, settings).catch((e) => {
      if (!current(job, seq)) return;
      // A synthesis cancelled from elsewhere ends the utterance without a failure code.
      if (e && e.name === 'AbortError') finish(job, 'error');
      else fail(job, 'server-tts-unavailable');
    });
  };
  synth.cancel = function cancel() {
    sequence += 1;
    if (active && !active.finished) {
      finish(active, 'error');
      queueCancellation();
    }
    originalCancel();
  };
  synth.__desktopPiperPatched = true;
}

(() => {
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    desktopPageFeatures(window.VelmoraPiperVoices, normalizePolishTts).catch((e) => console.error(e));
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
