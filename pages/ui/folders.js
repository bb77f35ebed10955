// The folder browser: a dialog over "/filesystem" that walks this computer's drives and folders
// and gives back the folder chosen (a path such as "C:/Data/Docs"), or null. In its file mode it
// lists the files too and gives back the file chosen instead. A typed path with a "." or ".."
// part is refused in words, not opened.
import { call } from './agent.js';
import { pathForUri, pathRefusal, typedPath } from './paths.js';
import { h, fill } from './dom.js';
import { WindowedList } from './list.js';
import { t, tn } from './texts.js';

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function parentOf(path) {
  const cut = path.lastIndexOf('/');
  if (cut <= 2) return path.length > 3 ? path.slice(0, 3) : '';
  return path.slice(0, cut);
}

function join(folder, name) {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

// Opens the dialog at start (a folder path, or '' for the drives); resolves with the folder
// chosen, or null.
export function chooseFolder(title, start = '') {
  return browse(title, start, false);
}

// As chooseFolder, but the files are listed too and the choice is a file ("C:/Data/a.txt").
export function chooseFile(title, start = '') {
  return browse(title, start, true);
}

function browse(title, start, files) {
  return new Promise((resolve) => {
    let current = '';
    let picked = '';
    const status = h('p', { class: 'status', role: 'status' });
    const error = h('p', { class: 'error', role: 'alert' });
    const location = h('input', { type: 'text', 'aria-label': t('browser.location'), spellcheck: 'false' });
    const list = new WindowedList({
      label: t(files ? 'browser.files' : 'browser.entries'),
      render: (entry) => (entry.file
        ? h('button', { type: 'button', class: 'link', 'aria-label': t('browser.pick', { name: entry.name }),
          'aria-pressed': entry.path === picked ? 'true' : 'false', 'data-path': entry.path, onclick: () => pick(entry.path) },
        h('span', { class: 'icon file', 'aria-hidden': 'true' }), entry.name)
        : h('button', {
          type: 'button', class: 'link', 'aria-label': entry.drive ? entry.name : `Open ${entry.name}`,
          onclick: () => open(entry.path),
        }, h('span', { class: entry.drive ? 'icon drive' : 'icon folder', 'aria-hidden': 'true' }), entry.name,
        entry.note ? h('span', { class: 'muted', text: ` ${entry.note}` }) : null)),
      onActivate: (entry) => (entry.file ? pick(entry.path) : open(entry.path)),
    });
    const chosenNote = h('p', { class: 'status', role: 'status' });
    const newName = h('input', { type: 'text', 'aria-label': t('browser.newFolder') });
    const choose = h('button', { type: 'button', class: 'primary', text: t(files ? 'browser.chooseFile' : 'browser.choose') });
    const up = h('button', { type: 'button', text: t('browser.up') });
    const dialog = h('dialog', { class: 'browser', 'aria-label': title },
      h('h2', { text: title }),
      h('div', { class: 'row' },
        up,
        h('form', { class: 'grow', onsubmit: (e) => { e.preventDefault(); open(typedPath(location.value)); } },
          location)),
      list.node, status, chosenNote, error,
      h('form', { class: 'row', onsubmit: (e) => { e.preventDefault(); create(); } },
        newName, h('button', { type: 'submit', text: t('browser.create') })),
      h('div', { class: 'actions' },
        h('button', { type: 'button', text: t('browser.cancel'), onclick: () => finish(null) }),
        choose));
    up.addEventListener('click', () => open(parentOf(current)));
    choose.addEventListener('click', () => {
      if (files ? picked : current) finish(files ? picked : current);
    });

    function pick(path) {
      picked = path;
      chosenNote.textContent = t('browser.chosen', { path });
      choose.disabled = false;
      // Marked in place, so that the focus stays on the button pressed.
      for (const button of list.node.querySelectorAll('[data-path]')) {
        button.setAttribute('aria-pressed', button.dataset.path === path ? 'true' : 'false');
      }
    }

    async function open(path) {
      fill(error);
      location.removeAttribute('aria-invalid');
      const why = pathRefusal(path);
      if (why) {
        location.setAttribute('aria-invalid', 'true');
        fill(error, why);
        return;
      }
      status.textContent = t('browser.loading');
      try {
        let entries;
        if (!path) {
          const drives = await call('GET', '/filesystem/');
          entries = (drives || []).map((d) => {
            const name = d.vol.toUpperCase();
            return { name, path: `${name}/`, drive: true, note: d.label || '' };
          });
        } else {
          const listing = await call('GET', `/filesystem/${pathForUri(path)}`);
          const byName = (a, b) => collator.compare(a.name, b.name);
          entries = (listing || []).filter((e) => e.dir !== undefined)
            .map((e) => ({ name: e.dir, path: join(path, e.dir) })).sort(byName);
          if (files) {
            entries.push(...(listing || []).filter((e) => e.file !== undefined)
              .map((e) => ({ name: e.file, path: join(path, e.file), file: true })).sort(byName));
          }
        }
        current = path.replace(/\/+$/, '');
        location.value = current;
        list.set(entries);
        status.textContent = entries.length ? tn('browser.count', entries.length) : t(files ? 'browser.nothing' : 'browser.empty');
        picked = '';
        chosenNote.textContent = '';
        choose.disabled = files || !current;
        up.disabled = !current;
      } catch (e) {
        status.textContent = '';
        fill(error, e.message);
      }
    }

    async function create() {
      const name = newName.value.trim();
      if (!name || !current) return;
      const why = pathRefusal(typedPath(name));
      if (why) {
        fill(error, why);
        return;
      }
      try {
        await call('POST', '/filesystem', { json: { path: join(current, name) } });
        newName.value = '';
        await open(join(current, name));
      } catch (e) {
        fill(error, e.message);
      }
    }

    function finish(value) {
      dialog.close();
      dialog.remove();
      resolve(value);
    }
    dialog.addEventListener('cancel', (e) => { e.preventDefault(); finish(null); });
    document.body.append(dialog);
    dialog.showModal();
    open(start);
    list.node.focus();
  });
}
