// The file manager of both areas: a client works on their own account's home, an administrator on
// the home of the account chosen at the top. The folder shown (and the account) live in the page
// address, so the browser's back button and a reload keep the place.
import { useEffect, useState } from 'preact/hooks';
import {
  ACCOUNTS_PATH,
  deleteEntry,
  filesPath,
  readFile,
  unzipFile,
  type FileItem,
  type FileScope,
  type HostingAccount,
} from '../api';
import { Link, navigate, usePath, useSearch } from '../router';
import { useMe } from '../session';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Card, EmptyState, LoadingBlock, Notice, PageHeader, Time } from '../ui/components';
import { confirmAction } from '../ui/dialogs';
import { Field } from '../ui/forms';
import { Loaded, useLoad } from '../ui/load';
import { DataTable, type Column } from '../ui/table';
import { areaOf, baseName, editorPage, folderPage, formatBytes, isZipName, joinPath, normalPath, scopeOf, type FileArea } from './file-paths';
import { ArchiveDialog, CopyDialog, CreateDialog, RenameDialog, UploadDialog } from './files-dialogs';
import { GitPanel } from './files-git';
import { SearchPanel } from './files-search';
import { failedOutcome, type Outcome, OutcomeToast } from './hosting';
import './files.css';

function Breadcrumbs({ area, accountId, folder }: { area: FileArea; accountId: string; folder: string }) {
  const parts = folder === '' ? [] : folder.split('/');
  return (
    <nav class="files-crumbs" aria-label="Folder path">
      <ol>
        <li>
          {parts.length === 0 ? (
            <span aria-current="page">Home</span>
          ) : (
            <Link href={folderPage(area, accountId, '')}>Home</Link>
          )}
        </li>
        {parts.map((part, index) => {
          const last = index === parts.length - 1;
          return (
            <li key={index}>
              {last ? (
                <span aria-current="page">{part}</span>
              ) : (
                <Link href={folderPage(area, accountId, parts.slice(0, index + 1).join('/'))}>{part}</Link>
              )}
            </li>
          );
        })}
      </ol>
    </nav>
  );
}

// The server sends a file as text, with bytes that are not UTF-8 turned into U+FFFD: such a file
// would arrive damaged, so it is refused here instead of saved.
async function downloadFile(scope: FileScope, path: string): Promise<void> {
  const { content } = await readFile(scope, path);
  if (content.includes('\uFFFD')) {
    throw new Error('Only text files can be downloaded here; this file holds other data.');
  }
  const address = URL.createObjectURL(new Blob([content], { type: 'application/octet-stream' }));
  const anchor = document.createElement('a');
  anchor.href = address;
  anchor.download = baseName(path);
  document.body.append(anchor);
  anchor.click();
  anchor.remove();
  window.setTimeout(() => URL.revokeObjectURL(address), 10_000);
}

type Dialog =
  | { kind: 'create'; isDir: boolean }
  | { kind: 'upload' }
  | { kind: 'archive'; names: string[] }
  | { kind: 'rename' | 'copy'; item: FileItem };

type Panel = 'search' | 'git' | null;

interface BrowserProps {
  area: FileArea;
  scope: FileScope;
  // The account id the git routes need (the client's own, or the chosen one).
  accountId: string;
  folder: string;
}

function FileBrowser({ area, scope, accountId, folder }: BrowserProps) {
  const listing = useLoad<FileItem[]>(filesPath(scope, '', { path: folder }));
  const [selected, setSelected] = useState<string[]>([]);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [panel, setPanel] = useState<Panel>(null);
  const action = useAction<Outcome>();
  const { message: outcome, setMessage: setOutcome, running, isRunning } = action;
  const linkAccount = area === 'admin' ? accountId : undefined;

  useEffect(() => {
    setSelected([]);
  }, [folder]);

  const finished = (next: Outcome) => {
    setDialog(null);
    setOutcome(next);
    setSelected([]);
    void listing.reload();
  };

  // An upload leaves its dialog open with the progress bars: the list and message follow behind it.
  const uploaded = (next: Outcome) => {
    setOutcome(next);
    void listing.reload();
  };

  const toggle = (name: string, on: boolean) =>
    setSelected((current) => (on ? [...current.filter((item) => item !== name), name] : current.filter((item) => item !== name)));

  // A row's change runs under `${kind}:${name}`; the list is read again before its outcome shows.
  const run = (key: string, failTitle: string, work: () => Promise<Outcome | null>) =>
    action.run(
      async () => {
        const next = await work();
        if (next) {
          await listing.reload();
          return next;
        }
        return undefined;
      },
      { key, failed: failedOutcome(failTitle) },
    );

  const remove = (item: FileItem) =>
    run(`delete:${item.name}`, `${item.name} was not deleted`, async () => {
      const sure = await confirmAction({
        title: `Delete ${item.name}?`,
        message: item.isDir
          ? `The folder ${item.name} and everything in it are removed. This cannot be undone.`
          : `The file ${item.name} is removed. This cannot be undone.`,
        confirmLabel: 'Delete',
        danger: true,
      });
      if (!sure) {
        return null;
      }
      const answer = await deleteEntry(scope, joinPath(folder, item.name));
      setSelected((current) => current.filter((name) => name !== item.name));
      return { tone: 'success', title: `${item.name}: ${answer.message || 'Deleted successfully'}` };
    });

  const unzip = (item: FileItem) =>
    run(`unzip:${item.name}`, `${item.name} was not unzipped`, async () => {
      const sure = await confirmAction({
        title: `Unzip ${item.name}?`,
        message: `Its files are extracted into ${folder === '' ? 'the home folder' : `/${folder}`}; files of the same name there are replaced.`,
        confirmLabel: 'Unzip',
      });
      if (!sure) {
        return null;
      }
      const answer = await unzipFile(scope, joinPath(folder, item.name));
      return { tone: 'success', title: `${item.name}: ${answer.message || 'Archive successfully unzipped'}` };
    });

  const download = (item: FileItem) =>
    run(`download:${item.name}`, `${item.name} was not downloaded`, async () => {
      await downloadFile(scope, joinPath(folder, item.name));
      return null;
    });

  const columns: Column<FileItem>[] = [
    {
      key: 'select',
      header: 'Select',
      className: 'col-files-select',
      render: (row) => (
        <input
          type="checkbox"
          class="files-check"
          aria-label={`Select ${row.name}`}
          checked={selected.includes(row.name)}
          onChange={(event) => toggle(row.name, (event.target as HTMLInputElement).checked)}
        />
      ),
    },
    {
      key: 'name',
      header: 'Name',
      className: 'col-files-name',
      render: (row) => (
        <Link
          class={`files-name ${row.isDir ? 'is-folder' : 'is-file'}`}
          href={row.isDir ? folderPage(area, linkAccount, joinPath(folder, row.name)) : editorPage(area, linkAccount, joinPath(folder, row.name))}
          title={row.isDir ? `Open the folder ${row.name}` : `Edit ${row.name}`}
        >
          <span class="files-icon" aria-hidden="true" />
          {row.name}
        </Link>
      ),
      text: (row) => row.name,
    },
    { key: 'size', header: 'Size', className: 'col-number', render: (row) => (row.isDir ? '—' : formatBytes(row.size)) },
    { key: 'modified', header: 'Modified', className: 'col-time', render: (row) => <Time value={row.modTime} /> },
    {
      key: 'actions',
      header: 'Actions',
      className: 'col-files-actions',
      render: (row) => {
        const busy = running.some((key) => key.endsWith(`:${row.name}`));
        return (
          <div class="row-actions">
            <Button variant="secondary" class="btn-small" aria-label={`Rename ${row.name}`} disabled={busy} onClick={() => setDialog({ kind: 'rename', item: row })}>
              Rename
            </Button>
            <Button variant="secondary" class="btn-small" aria-label={`Copy ${row.name}`} disabled={busy} onClick={() => setDialog({ kind: 'copy', item: row })}>
              Copy
            </Button>
            {!row.isDir && (
              <Button
                variant="secondary"
                class="btn-small"
                aria-label={`Download ${row.name}`}
                busy={isRunning(`download:${row.name}`)}
                disabled={busy && !isRunning(`download:${row.name}`)}
                onClick={() => void download(row)}
              >
                Download
              </Button>
            )}
            {!row.isDir && isZipName(row.name) && (
              <Button
                variant="secondary"
                class="btn-small"
                aria-label={`Unzip ${row.name}`}
                busy={isRunning(`unzip:${row.name}`)}
                disabled={busy && !isRunning(`unzip:${row.name}`)}
                onClick={() => void unzip(row)}
              >
                Unzip
              </Button>
            )}
            <Button
              variant="danger"
              class="btn-small"
              aria-label={`Delete ${row.name}`}
              busy={isRunning(`delete:${row.name}`)}
              disabled={busy && !isRunning(`delete:${row.name}`)}
              onClick={() => void remove(row)}
            >
              Delete
            </Button>
          </div>
        );
      },
    },
  ];

  const togglePanel = (next: Exclude<Panel, null>) => setPanel((current) => (current === next ? null : next));

  return (
    <>
      <OutcomeToast outcome={outcome} />
      <Card>
        <div class="files-toolbar">
          <Breadcrumbs area={area} accountId={accountId} folder={folder} />
          <div class="files-actions" role="group" aria-label="Folder actions">
            <Button variant="secondary" class="btn-small" onClick={() => setDialog({ kind: 'create', isDir: false })}>
              New file
            </Button>
            <Button variant="secondary" class="btn-small" onClick={() => setDialog({ kind: 'create', isDir: true })}>
              New folder
            </Button>
            <Button class="btn-small" onClick={() => setDialog({ kind: 'upload' })}>
              Upload
            </Button>
            <Button
              variant="secondary"
              class="btn-small"
              disabled={selected.length === 0}
              onClick={() => setDialog({ kind: 'archive', names: selected })}
            >
              {selected.length > 0 ? `Compress (${selected.length})` : 'Compress'}
            </Button>
            <Button variant="secondary" class="btn-small" aria-pressed={panel === 'search'} onClick={() => togglePanel('search')}>
              Search and replace
            </Button>
            <Button variant="secondary" class="btn-small" aria-pressed={panel === 'git'} onClick={() => togglePanel('git')}>
              Git
            </Button>
          </div>
        </div>
        <Loaded loader={listing} loadingLabel="Loading the folder…" failedTitle="The folder could not be opened">
          {(rows) => (
            <DataTable
              caption="Folder contents"
              rows={rows}
              columns={columns}
              rowKey={(row) => row.name}
              pageSize={100}
              emptyTitle="This folder is empty"
              emptyText="Upload files or create a new file or folder here."
              searchLabel="Filter this folder"
            />
          )}
        </Loaded>
      </Card>
      {panel !== null && (
        <div class="files-panel">
          {panel === 'search' && <SearchPanel key={folder} area={area} scope={scope} accountId={linkAccount} folder={folder} onChanged={() => void listing.reload()} />}
          {panel === 'git' && <GitPanel key={folder} area={area} accountId={accountId} folder={folder} onChanged={() => void listing.reload()} />}
        </div>
      )}
      {dialog?.kind === 'create' && <CreateDialog scope={scope} folder={folder} isDir={dialog.isDir} onClose={() => setDialog(null)} onDone={finished} />}
      {dialog?.kind === 'upload' && <UploadDialog scope={scope} folder={folder} onClose={() => setDialog(null)} onDone={uploaded} />}
      {dialog?.kind === 'archive' && <ArchiveDialog scope={scope} folder={folder} names={dialog.names} onClose={() => setDialog(null)} onDone={finished} />}
      {dialog?.kind === 'rename' && (
        <RenameDialog scope={scope} folder={folder} item={dialog.item} onClose={() => setDialog(null)} onDone={finished} />
      )}
      {dialog?.kind === 'copy' && (
        <CopyDialog scope={scope} folder={folder} item={dialog.item} onClose={() => setDialog(null)} onDone={finished} />
      )}
    </>
  );
}

function AccountPicker({ accountId, folder }: { accountId: string; folder: string }) {
  const accounts = useLoad<HostingAccount[]>(ACCOUNTS_PATH);
  return (
    <Loaded loader={accounts} loadingLabel="Loading accounts…" failedTitle="The accounts could not be loaded">
      {(rows) =>
        rows.length === 0 ? (
          <Notice tone="info" title="No hosting accounts yet">
            The file manager works on the home folder of a hosting account. <Link href="/admin/accounts/">Create an account</Link> first.
          </Notice>
        ) : (
          <div class="files-account">
            <Field id="files-account" label="Account">
              <select
                id="files-account"
                class="input"
                value={accountId}
                onChange={(event) => {
                  const next = (event.target as HTMLSelectElement).value;
                  navigate(folderPage('admin', next, next === accountId ? folder : ''));
                }}
              >
                <option value="" disabled>
                  Choose an account…
                </option>
                {rows.map((account) => (
                  <option key={account.id} value={account.id}>
                    {account.username}
                    {account.domain ? ` (${account.domain})` : ''}
                  </option>
                ))}
              </select>
            </Field>
          </div>
        )
      }
    </Loaded>
  );
}

export function FilesScreen() {
  const area = areaOf(usePath());
  const query = new URLSearchParams(useSearch());
  const folder = normalPath(query.get('path') ?? '');
  const chosen = query.get('accountId') ?? '';
  const me = useMe();

  const header = (
    <PageHeader
      title="File manager"
      description={
        area === 'admin'
          ? "Files in the home folder of a hosting account, changed as the account's own user."
          : 'The files of your hosting account. Your sites are served from public_html and the folders of your other domains.'
      }
    />
  );

  if (area === 'admin') {
    return (
      <>
        {header}
        <AccountPicker accountId={chosen} folder={folder} />
        {chosen === '' ? (
          <Card>
            <EmptyState title="Choose an account">Its home folder opens here.</EmptyState>
          </Card>
        ) : (
          <FileBrowser key={chosen} area="admin" scope={scopeOf('admin', chosen)} accountId={chosen} folder={folder} />
        )}
      </>
    );
  }
  if (me.status !== 'ready') {
    return (
      <>
        {header}
        {me.status === 'error' ? <Notice tone="error">{me.message}</Notice> : <LoadingBlock />}
      </>
    );
  }
  return (
    <>
      {header}
      <FileBrowser area="client" scope={scopeOf('client', '')} accountId={me.me.accountId ?? ''} folder={folder} />
    </>
  );
}
