// The lab dashboard: starts and stops probes through the shell's script API
// and shows their updates. Every text from the native side is shown as
// text, never parsed as markup.
(() => {
  const statusLine = document.getElementById('status');
  const counter = document.getElementById('count');
  const counterNoun = document.getElementById('count-noun');
  const log = document.getElementById('log');
  const fixtureButton = document.getElementById('fixture');
  const form = document.getElementById('live');
  const nickInput = document.getElementById('username');
  const stopButton = document.getElementById('stop');
  const startControls = [fixtureButton, ...form.querySelectorAll('button')];
  const maxLogItems = 20;
  let count = 0;

  const showCount = () => {
    counter.textContent = String(count);
    counterNoun.textContent = polishPlural(count, ['zdarzenie', 'zdarzenia', 'zdarzeń']);
  };

  const setRunning = (running) => {
    for (const control of startControls) control.disabled = running;
    nickInput.disabled = running;
    stopButton.disabled = !running;
  };

  const logMessage = (message) => {
    const item = document.createElement('li');
    item.textContent = String(message);
    log.prepend(item);
    while (log.children.length > maxLogItems) log.lastElementChild.remove();
  };

  // The probes report in the words of their machinery (the lines of the
  // command-line probes stay as they are); a person reads these instead.
  const plainText = (message) => {
    if (message === 'Nasłuch CDP WebView2 aktywny.') return 'Okno podglądu strony jest gotowe.';
    if (message === 'Wykryto WebSocket LIVE.') return 'Strona połączyła się z serwerem LIVE.';
    const loaded = /^WebView2 nawigacja: HTTP (\d+), wynik (true|false)\.$/.exec(message);
    if (loaded) {
      const code = loaded[1] === '0' ? 'bez odpowiedzi serwera' : `HTTP ${loaded[1]}`;
      return loaded[2] === 'true' ? `Strona wczytana (${code}).` : `Strona nie wczytała się (${code}).`;
    }
    if (message.startsWith('Uruchomienie nasłuchu CDP: ')) {
      return `Nie udało się otworzyć podglądu strony: ${message.slice('Uruchomienie nasłuchu CDP: '.length)}`;
    }
    if (message.includes('dekoder protobuf')) {
      return 'Test lokalny zaliczony: zdarzenie ze strony przeszło przez dekoder programu.';
    }
    return message;
  };

  const errorText = (error) => {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  };

  const onUpdate = (event) => {
    const update = (event && event.payload) || {};
    const message = plainText(String(update.message ?? ''));
    if (update.kind === 'decoded') {
      count += Number(update.count) || 0;
      showCount();
      statusLine.textContent = 'Odbiór zdarzeń działa';
    } else if (update.kind === 'done' || update.kind === 'failed') {
      statusLine.textContent = update.kind === 'done' ? 'Próba zakończona' : 'Próba przerwana';
      setRunning(false);
    } else if (update.kind === 'status') {
      statusLine.textContent = message;
    }
    logMessage(message);
  };

  const connect = async () => {
    const api = window.__velmoraIpc;
    if (!api || typeof api.invoke !== 'function' || typeof api.listen !== 'function') {
      throw new Error('Brak interfejsu powłoki w tym oknie.');
    }
    const invoke = (command, args) => api.invoke(command, args);

    const start = async (mode) => {
      setRunning(true);
      count = 0;
      showCount();
      log.replaceChildren();
      statusLine.textContent = 'Uruchamianie próby…';
      try {
        await invoke('run_probe', { mode, username: nickInput.value });
      } catch (error) {
        statusLine.textContent = 'Błąd uruchomienia';
        logMessage(errorText(error));
        setRunning(false);
      }
    };

    await api.listen('probe-update', onUpdate);
    fixtureButton.addEventListener('click', () => start('fixture'));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const pressed = event.submitter && event.submitter.value;
      start(pressed || 'browser');
    });
    stopButton.addEventListener('click', async () => {
      try {
        await invoke('stop_probe');
      } catch (error) {
        logMessage(errorText(error));
      }
    });
  };

  setRunning(true);
  connect().then(
    () => setRunning(false),
    (error) => {
      statusLine.textContent = 'Nie udało się połączyć z procesem natywnym.';
      logMessage(errorText(error));
      stopButton.disabled = true;
    },
  );
})();
