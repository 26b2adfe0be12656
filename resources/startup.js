// Shows the status line that the program keeps in a page global, so a status
// set before this script ran appears as soon as it runs.
(() => {
  const status = document.getElementById('startup-status');
  const show = () => {
    if (status && typeof window.__orvaneStartupStatus === 'string') {
      status.textContent = window.__orvaneStartupStatus;
    }
  };
  window.addEventListener('velq-startup-status', show);
  show();
})();
