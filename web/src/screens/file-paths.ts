// Paths of the file manager: every path is relative to the account's home, "/"-separated, with
// the home itself written as the empty path. The page addresses keep the folder (or the file of
// the editor) and, for an administrator, the chosen account in their query.
import type { FileScope } from '../api';

export type FileArea = 'admin' | 'client';

export function areaOf(pagePath: string): FileArea {
  return pagePath.startsWith('/admin/') ? 'admin' : 'client';
}

// Leading, trailing and doubled slashes and "." parts dropped; ".." is left for the server to judge.
export function normalPath(path: string): string {
  return path
    .split('/')
    .filter((part) => part !== '' && part !== '.')
    .join('/');
}

export function joinPath(folder: string, name: string): string {
  const left = normalPath(folder);
  const right = normalPath(name);
  if (left === '') {
    return right;
  }
  return right === '' ? left : `${left}/${right}`;
}

export function parentOf(path: string): string {
  const clean = normalPath(path);
  const slash = clean.lastIndexOf('/');
  return slash < 0 ? '' : clean.slice(0, slash);
}

export function baseName(path: string): string {
  const clean = normalPath(path);
  return clean.slice(clean.lastIndexOf('/') + 1);
}

// "index.php" gives "index copy.php", a folder "site" gives "site copy".
export function copyName(name: string, isDir: boolean): string {
  const dot = name.lastIndexOf('.');
  if (isDir || dot <= 0) {
    return `${name} copy`;
  }
  return `${name.slice(0, dot)} copy${name.slice(dot)}`;
}

function pageAddress(page: string, accountId: string | undefined, path: string): string {
  const params = new URLSearchParams();
  if (accountId) {
    params.set('accountId', accountId);
  }
  if (normalPath(path) !== '') {
    params.set('path', normalPath(path));
  }
  const query = params.toString();
  return query ? `${page}?${query}` : page;
}

export function folderPage(area: FileArea, accountId: string | undefined, folder: string): string {
  return pageAddress(`/${area}/files/`, area === 'admin' ? accountId : undefined, folder);
}

export function editorPage(area: FileArea, accountId: string | undefined, file: string): string {
  return pageAddress(`/${area}/files/edit/`, area === 'admin' ? accountId : undefined, file);
}

export function scopeOf(area: FileArea, accountId: string): FileScope {
  return area === 'admin' ? { area: 'admin', accountId } : { area: 'client' };
}

export function formatBytes(bytes: number): string {
  const value = Number(bytes) || 0;
  if (value < 1024) {
    return `${value} B`;
  }
  const units = ['KB', 'MB', 'GB', 'TB'];
  let size = value / 1024;
  let unit = 0;
  while (size >= 1024 && unit < units.length - 1) {
    size /= 1024;
    unit += 1;
  }
  return `${size.toFixed(size < 10 ? 1 : 0)} ${units[unit]}`;
}

export function isZipName(name: string): boolean {
  return name.toLowerCase().endsWith('.zip');
}

export const ARCHIVE_ENDINGS = ['.zip', '.tar.gz', '.tgz'];

export function isArchiveName(name: string): boolean {
  const lower = name.toLowerCase();
  return ARCHIVE_ENDINGS.some((ending) => lower.endsWith(ending));
}
