// Fills in the status paragraph so that a reader can see the script was
// served and ran.
'use strict';

document.addEventListener('DOMContentLoaded', () => {
  const status = document.getElementById('status');
  if (!status) {
    return;
  }
  const links = document.querySelectorAll('main a').length;
  const opened = new Date().toLocaleString();
  status.textContent =
      `The script ran: this page was opened on ${opened} from ` +
      `${window.location.host || 'a local file'} and offers ${links} links.`;
  status.classList.add('ready');
});
