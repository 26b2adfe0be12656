// The update dialog and the "check for updates" buttons of the desktop
// edition, on top of the updater's four native commands.
(() => {
  const desktop = window.velmoraDesktop;
  if (!desktop || typeof desktop.checkForAppUpdates !== 'function') return;

  const WEBSITE = 'https://velmoratt.app/';
  const FIRST_CHECK_MS = 15000;
  const CHECK_EVERY_MS = 4 * 60 * 60 * 1000;
  const POLL_MS = 750;
  const TEXTS = {
    pl: {
      title: 'Aktualizacje VelmoraTT',
      check: 'Sprawdź aktualizacje',
      download: 'Pobierz aktualizację',
      install: 'Zainstaluj i uruchom ponownie',
      later: 'Później',
      idle: 'Sprawdź dostępność nowej wersji.',
      checking: 'Sprawdzanie aktualizacji…',
      available: 'Dostępna jest nowa wersja:',
      current: 'Masz aktualną wersję programu.',
      downloading: 'Pobieranie aktualizacji…',
      ready: 'Aktualizacja jest gotowa do instalacji.',
      installing: 'Uruchamianie instalatora…',
      error: 'Nie udało się ukończyć aktualizacji. Sprawdź połączenie i spróbuj ponownie lub pobierz instalator ze strony.',
      notice: 'Instalacja zamknie aplikację i przerwie aktywny LIVE. Twoje ustawienia zostaną zachowane.',
      website: 'Pobierz ze strony',
    },
    en: {
      title: 'VelmoraTT updates',
      check: 'Check for updates',
      download: 'Download update',
      install: 'Install and restart',
      later: 'Later',
      idle: 'Check whether a new version is available.',
      checking: 'Checking for updates…',
      available: 'A new version is available:',
      current: 'You have the latest version.',
      downloading: 'Downloading the update…',
      ready: 'The update is ready to install.',
      installing: 'Starting the installer…',
      error: 'The update could not be completed. Check your connection and try again, or download the installer from the website.',
      notice: 'Installing closes the app and ends an active LIVE. Your settings are kept.',
      website: 'Download from the website',
    },
    de: {
      title: 'VelmoraTT-Updates',
      check: 'Nach Updates suchen',
      download: 'Update herunterladen',
      install: 'Installieren und neu starten',
      later: 'Später',
      idle: 'Prüfe, ob eine neue Version verfügbar ist.',
      checking: 'Suche nach Updates…',
      available: 'Eine neue Version ist verfügbar:',
      current: 'Du hast die aktuelle Version.',
      downloading: 'Update wird heruntergeladen…',
      ready: 'Das Update ist bereit zur Installation.',
      installing: 'Installationsprogramm wird gestartet…',
      error: 'Das Update konnte nicht abgeschlossen werden. Prüfe die Verbindung und versuche es erneut oder lade das Installationsprogramm von der Website herunter.',
      notice: 'Die Installation schließt die App und beendet ein aktives LIVE. Deine Einstellungen bleiben erhalten.',
      website: 'Von der Website herunterladen',
    },
    hu: {
      title: 'VelmoraTT frissítések',
      check: 'Frissítések keresése',
      download: 'Frissítés letöltése',
      install: 'Telepítés és újraindítás',
      later: 'Később',
      idle: 'Ellenőrizd, hogy elérhető-e új verzió.',
      checking: 'Frissítések keresése…',
      available: 'Új verzió érhető el:',
      current: 'A program legfrissebb verzióját használod.',
      downloading: 'A frissítés letöltése…',
      ready: 'A frissítés telepítésre kész.',
      installing: 'A telepítő indítása…',
      error: 'A frissítést nem sikerült befejezni. Ellenőrizd a kapcsolatot, és próbáld újra, vagy töltsd le a telepítőt a weboldalról.',
      notice: 'A telepítés bezárja az alkalmazást, és megszakítja az aktív LIVE-ot. A beállításaid megmaradnak.',
      website: 'Letöltés a weboldalról',
    },
    'pt-BR': {
      title: 'Atualizações do VelmoraTT',
      check: 'Verificar atualizações',
      download: 'Baixar atualização',
      install: 'Instalar e reiniciar',
      later: 'Mais tarde',
      idle: 'Verifique se há uma nova versão disponível.',
      checking: 'Verificando atualizações…',
      available: 'Uma nova versão está disponível:',
      current: 'Você está com a versão mais recente.',
      downloading: 'Baixando a atualização…',
      ready: 'A atualização está pronta para ser instalada.',
      installing: 'Iniciando o instalador…',
      error: 'Não foi possível concluir a atualização. Verifique sua conexão e tente novamente ou baixe o instalador no site.',
      notice: 'A instalação fecha o aplicativo e interrompe a LIVE ativa. Suas configurações serão mantidas.',
      website: 'Baixar do site',
    },
    es: {
      title: 'Actualizaciones de VelmoraTT',
      check: 'Buscar actualizaciones',
      download: 'Descargar actualización',
      install: 'Instalar y reiniciar',
      later: 'Más tarde',
      idle: 'Comprueba si hay una nueva versión disponible.',
      checking: 'Buscando actualizaciones…',
      available: 'Hay una nueva versión disponible:',
      current: 'Tienes la versión más reciente.',
      downloading: 'Descargando la actualización…',
      ready: 'La actualización está lista para instalarse.',
      installing: 'Iniciando el instalador…',
      error: 'No se pudo completar la actualización. Comprueba la conexión e inténtalo de nuevo o descarga el instalador desde el sitio web.',
      notice: 'La instalación cierra la aplicación e interrumpe el LIVE activo. Tu configuración se conserva.',
      website: 'Descargar desde el sitio web',
    },
    tr: {
      title: 'VelmoraTT güncellemeleri',
      check: 'Güncellemeleri denetle',
      download: 'Güncellemeyi indir',
      install: 'Yükle ve yeniden başlat',
      later: 'Daha sonra',
      idle: 'Yeni bir sürüm olup olmadığını denetleyin.',
      checking: 'Güncellemeler denetleniyor…',
      available: 'Yeni bir sürüm mevcut:',
      current: 'Programın güncel sürümünü kullanıyorsunuz.',
      downloading: 'Güncelleme indiriliyor…',
      ready: 'Güncelleme yüklenmeye hazır.',
      installing: 'Yükleyici başlatılıyor…',
      error: 'Güncelleme tamamlanamadı. Bağlantınızı kontrol edip yeniden deneyin veya yükleyiciyi web sitesinden indirin.',
      notice: 'Yükleme uygulamayı kapatır ve etkin LIVE yayınını sonlandırır. Ayarlarınız korunur.',
      website: 'Web sitesinden indir',
    },
    vi: {
      title: 'Cập nhật VelmoraTT',
      check: 'Kiểm tra cập nhật',
      download: 'Tải bản cập nhật',
      install: 'Cài đặt và khởi động lại',
      later: 'Để sau',
      idle: 'Kiểm tra xem đã có phiên bản mới chưa.',
      checking: 'Đang kiểm tra cập nhật…',
      available: 'Đã có phiên bản mới:',
      current: 'Bạn đang dùng phiên bản mới nhất.',
      downloading: 'Đang tải bản cập nhật…',
      ready: 'Bản cập nhật đã sẵn sàng để cài đặt.',
      installing: 'Đang khởi chạy trình cài đặt…',
      error: 'Không thể hoàn tất cập nhật. Hãy kiểm tra kết nối và thử lại, hoặc tải trình cài đặt từ trang web.',
      notice: 'Việc cài đặt sẽ đóng ứng dụng và dừng phiên LIVE đang chạy. Cài đặt của bạn được giữ nguyên.',
      website: 'Tải từ trang web',
    },
    sq: {
      title: 'Përditësimet e VelmoraTT',
      check: 'Kontrollo për përditësime',
      download: 'Shkarko përditësimin',
      install: 'Instalo dhe rinis',
      later: 'Më vonë',
      idle: 'Kontrollo nëse ka një version të ri.',
      checking: 'Po kontrollohen përditësimet…',
      available: 'Është gati një version i ri:',
      current: 'Ke versionin më të fundit të programit.',
      downloading: 'Po shkarkohet përditësimi…',
      ready: 'Përditësimi është gati për instalim.',
      installing: 'Po niset instaluesi…',
      error: 'Përditësimi nuk u përfundua. Kontrollo lidhjen dhe provo përsëri, ose shkarko instaluesin nga faqja e internetit.',
      notice: 'Instalimi e mbyll aplikacionin dhe ndërpret LIVE-in aktiv. Cilësimet e tua ruhen.',
      website: 'Shkarko nga faqja e internetit',
    },
  };
  const STYLE = `
#orvaneUpdater{box-sizing:border-box;width:min(520px,100vw - 32px);max-height:calc(100dvh - 32px);overflow:auto;padding:24px;color:var(--text,#f2f3f5);background:var(--panel,#202127);border:1px solid var(--line,#41434b);border-radius:14px;font:inherit;box-shadow:0 20px 70px #0008}
#orvaneUpdater::backdrop{background:#0009}
#orvaneUpdater h2{font-size:20px;margin:0 0 16px}
#orvaneUpdater p{line-height:1.5;overflow-wrap:anywhere}
#orvaneUpdater small{display:block;color:var(--muted,#b1b2bb);line-height:1.5}
#orvaneUpdater progress{width:100%;height:12px;accent-color:#8b7cf8}
#orvaneUpdater .orvane-update-actions{display:flex;flex-wrap:wrap;justify-content:flex-end;gap:10px;margin-top:22px}
#orvaneUpdater a{color:#b5a8ff}
#orvaneUpdater [hidden]{display:none!important}
#orvaneUpdater button,.orvane-update-check{font:inherit;line-height:1.3;color:inherit;cursor:pointer;border:1px solid var(--line,#494a56);border-radius:7px;padding:9px 14px;background:var(--panel,#292a32)}
#orvaneUpdater button[data-primary]{background:#6553bb;color:#fff;border-color:#8b7cf8}
#orvaneUpdater button:disabled,.orvane-update-check:disabled{opacity:.55;cursor:wait}
.orvane-update-settings{display:flex;align-items:center;justify-content:space-between;gap:16px;flex-wrap:wrap;margin-top:16px}
`;
  const PHASES = ['idle', 'checking', 'available', 'current', 'downloading', 'ready', 'installing', 'error'];
  const BUSY = ['checking', 'downloading', 'installing'];

  let state = { phase: 'idle' };
  let request = false;
  let poll = 0;
  let polling = false;
  let lastAnnounced = null;
  let ui = null;

  function texts() {
    let language = document.documentElement.getAttribute('lang') || 'pl';
    try {
      const settings = JSON.parse(localStorage.getItem('velq-settings'));
      if (settings && typeof settings.language === 'string' && settings.language) language = settings.language;
    } catch (e) {
      // no stored language
    }
    return TEXTS[language] || TEXTS[language.split('-')[0]] || TEXTS.en;
  }

  const element = (tag, properties = {}, children = []) => {
    const node = document.createElement(tag);
    Object.assign(node, properties);
    for (const child of children) node.append(child);
    return node;
  };

  function stopPoll() {
    if (poll) clearInterval(poll);
    poll = 0;
  }

  function draw(status) {
    if (status) state = status;
    const t = texts();
    const phase = (state && state.phase) || 'idle';
    let line = PHASES.includes(phase) ? t[phase] : t.error;
    const total = Number(state.total);
    const received = Number(state.received);
    const knownTotal = Number.isFinite(total) && total > 0;
    if (phase === 'available' && state.version) line += ` ${state.version}`;
    if (phase === 'downloading' && knownTotal) {
      line += ` ${Math.min(100, Math.floor((100 * (Number.isFinite(received) ? received : 0)) / total))}%`;
    }
    ui.title.textContent = t.title;
    ui.status.textContent = line;
    ui.progress.hidden = phase !== 'downloading';
    ui.progress.max = knownTotal ? total : 1;
    ui.progress.value = Number.isFinite(received) && received > 0 ? received : 0;
    ui.notice.hidden = phase !== 'ready';
    ui.notice.textContent = t.notice;
    ui.fallback.hidden = phase !== 'error';
    ui.link.textContent = t.website;
    ui.later.textContent = t.later;
    ui.later.disabled = phase === 'installing';
    ui.primary.textContent = phase === 'ready' ? t.install : phase === 'available' ? t.download : t.check;
    ui.primary.disabled = request || BUSY.includes(phase);
    for (const button of document.querySelectorAll('.orvane-update-check')) button.textContent = t.check;
    if (phase !== 'downloading') stopPoll();
  }

  // A reply that is no status counts as a failure, so the dialog never stays busy.
  function asStatus(reply) {
    if (!reply || typeof reply !== 'object' || Array.isArray(reply)) throw new Error('no update status');
    return reply;
  }

  function show() {
    draw();
    if (!ui.dialog.open) {
      try {
        ui.dialog.showModal();
      } catch (e) {
        ui.dialog.setAttribute('open', '');
      }
    }
  }

  async function check(manual) {
    if (request) {
      if (manual) show();
      return;
    }
    request = true;
    draw({ ...state, phase: 'checking' });
    if (manual) show();
    try {
      const status = asStatus(await desktop.checkForAppUpdates());
      draw(status);
      const fresh = !!status && status.phase === 'available' && status.version !== lastAnnounced;
      if (fresh) lastAnnounced = status.version;
      if (manual || fresh) show();
    } catch (e) {
      draw({ ...state, phase: 'error' });
    } finally {
      request = false;
      draw();
    }
  }

  function startPoll() {
    stopPoll();
    const handle = setInterval(() => {
      if (polling) return;
      polling = true;
      Promise.resolve()
        .then(() => desktop.getAppUpdateState())
        .then((status) => {
          // A late answer must not undo the download's final status.
          if (poll === handle && status && typeof status === 'object') draw(status);
        })
        .catch(() => {})
        .finally(() => {
          polling = false;
        });
    }, POLL_MS);
    poll = handle;
  }

  async function primary() {
    if (request) return;
    const phase = state.phase || 'idle';
    if (phase !== 'available' && phase !== 'ready') return check(true);
    request = true;
    try {
      if (phase === 'ready') {
        draw({ ...state, phase: 'installing' });
        window.dispatchEvent(new Event('beforeunload'));
        const result = await desktop.installAppUpdate();
        if (!result || !result.ok) draw({ ...state, phase: 'error', error: result && result.error });
      } else {
        draw({ ...state, phase: 'downloading' });
        startPoll();
        draw(asStatus(await desktop.downloadAppUpdate()));
      }
    } catch (e) {
      draw({ ...state, phase: 'error' });
    } finally {
      request = false;
      draw();
    }
  }

  function hosts() {
    const about = document.querySelector('#aboutProgram');
    return [
      about ? about.querySelector('.studio-about-head-copy') || about : null,
      document.querySelector('#desktopBehaviorSettings .settings-card'),
    ];
  }

  function attachButtons() {
    const places = hosts();
    for (const host of places) {
      if (!host || host.querySelector('.orvane-update-settings')) continue;
      const button = element('button', { type: 'button', className: 'orvane-update-check', textContent: texts().check });
      button.addEventListener('click', () => check(true));
      host.append(element('div', { className: 'orvane-update-settings' }, [button]));
    }
    if (places.some((host) => !host)) {
      const watcher = new MutationObserver(() => {
        watcher.disconnect();
        attachButtons();
      });
      watcher.observe(document.body, { childList: true, subtree: true });
    }
  }

  function mount() {
    if (document.querySelector('#orvaneUpdater')) return;
    const style = element('style', { textContent: STYLE });
    (document.head || document.documentElement).append(style);
    const link = element('a', { href: WEBSITE, target: '_blank', rel: 'noopener noreferrer' });
    ui = {
      title: element('h2', { id: 'orvaneUpdaterTitle' }),
      status: element('p'),
      progress: element('progress', { hidden: true }),
      notice: element('small', { hidden: true }),
      fallback: element('p', { hidden: true }, [link]),
      link,
      later: element('button', { type: 'button' }),
      primary: element('button', { type: 'button' }),
    };
    ui.status.setAttribute('role', 'status');
    ui.status.setAttribute('aria-live', 'polite');
    ui.notice.setAttribute('data-notice', '');
    ui.fallback.setAttribute('data-fallback', '');
    ui.later.setAttribute('data-later', '');
    ui.primary.setAttribute('data-primary', '');
    ui.dialog = element('dialog', { id: 'orvaneUpdater' }, [
      ui.title, ui.status, ui.progress, ui.notice, ui.fallback,
      element('div', { className: 'orvane-update-actions' }, [ui.later, ui.primary]),
    ]);
    ui.dialog.setAttribute('aria-labelledby', 'orvaneUpdaterTitle');
    ui.later.addEventListener('click', () => ui.dialog.close());
    ui.primary.addEventListener('click', () => primary());
    ui.dialog.addEventListener('cancel', (event) => {
      if (state.phase === 'installing') event.preventDefault();
    });
    document.body.append(ui.dialog);

    attachButtons();
    draw();
    window.addEventListener('languagechange', () => draw());
    window.addEventListener('velq-language-applied', () => draw());
    window.addEventListener('online', () => check(false));
    setTimeout(() => check(false), FIRST_CHECK_MS);
    setInterval(() => check(false), CHECK_EVERY_MS);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount, { once: true });
  else mount();
})();
