// Builds the interface into web/out: type check, bundle, one index.html per page folder.
// The bundle is made in a staging folder and then moved over web/out file by file (each file
// replaced by rename), so a C++ build that embeds web/out at the same moment never finds the
// folder missing or a file half written.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const outDir = path.join(webDir, 'out');
// One staging folder per run: two builds started at once must not mix their files.
const stagingDir = path.join(webDir, 'node_modules', '.cache', `korvel-web-staging-${process.pid}`);
const stampFile = path.join(webDir, 'node_modules', '.korvel-web-built');

function typecheck() {
  const tsc = path.join(webDir, 'node_modules', 'typescript', 'bin', 'tsc');
  const result = spawnSync(process.execPath, [tsc, '--noEmit', '-p', webDir], { stdio: 'inherit' });
  if (result.status !== 0) {
    throw new Error('type check failed');
  }
}

function pageFolders() {
  const nav = JSON.parse(fs.readFileSync(path.join(webDir, 'src', 'nav.json'), 'utf8'));
  const pages = [];
  for (const area of ['admin', 'client']) {
    for (const section of nav[area]) {
      pages.push(...section.items);
    }
  }
  pages.push(...nav.hidden, ...nav.standalone);
  return pages;
}

function escapeHtml(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// Every page folder gets the root page with its own title, so the server answers
// /admin/accounts/ from its folder and the bundle then draws the screen for that address.
function writePageFolders(root) {
  const index = fs.readFileSync(path.join(root, 'index.html'), 'utf8');
  if (!index.includes('<title>Korvel</title>')) {
    throw new Error('index.html lost its <title>Korvel</title>');
  }
  for (const page of pageFolders()) {
    const folder = path.join(root, ...page.path.split('/').filter(Boolean));
    fs.mkdirSync(folder, { recursive: true });
    const html = index.replace('<title>Korvel</title>', `<title>${escapeHtml(page.label)} · Korvel</title>`);
    fs.writeFileSync(path.join(folder, 'index.html'), html);
  }
}

function listFiles(root, prefix = '') {
  if (!fs.existsSync(root)) {
    return [];
  }
  const files = [];
  for (const entry of fs.readdirSync(root, { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) {
      files.push(...listFiles(path.join(root, entry.name), rel));
    } else if (entry.isFile()) {
      files.push(rel);
    }
  }
  return files;
}

function digest(file) {
  return createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

function removeEmptyFolders(folder) {
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    if (entry.isDirectory()) {
      const child = path.join(folder, entry.name);
      removeEmptyFolders(child);
      if (fs.readdirSync(child).length === 0) {
        fs.rmdirSync(child);
      }
    }
  }
}

function sync(from, to) {
  fs.mkdirSync(to, { recursive: true });
  const wanted = new Set(listFiles(from));
  let changed = 0;
  for (const rel of wanted) {
    const source = path.join(from, rel);
    const target = path.join(to, rel);
    if (fs.existsSync(target) && digest(source) === digest(target)) {
      continue;
    }
    fs.mkdirSync(path.dirname(target), { recursive: true });
    // Moved, not copied: the staging folder is thrown away afterwards, and a rename never leaves
    // a partial file (nor a temporary one) in web/out for a concurrent build to pick up.
    fs.renameSync(source, target);
    changed += 1;
  }
  let removed = 0;
  for (const rel of listFiles(to)) {
    if (!wanted.has(rel)) {
      fs.rmSync(path.join(to, rel));
      removed += 1;
    }
  }
  removeEmptyFolders(to);
  console.log(`web/out: ${wanted.size} files, ${changed} updated, ${removed} removed`);
}

typecheck();
fs.rmSync(stagingDir, { recursive: true, force: true });
await build({
  root: webDir,
  configFile: path.join(webDir, 'vite.config.ts'),
  logLevel: 'warn',
  build: { outDir: stagingDir, emptyOutDir: true },
});
writePageFolders(stagingDir);
sync(stagingDir, outDir);
fs.rmSync(stagingDir, { recursive: true, force: true });
fs.writeFileSync(stampFile, `${new Date().toISOString()}\n`);
