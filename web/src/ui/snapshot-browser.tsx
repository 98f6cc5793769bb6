// One account snapshot opened for browsing and restoring, as the administrators' snapshot screen
// and the client's backups screen both show it: the files as a tree whose folders open on click,
// a download link per file, and a restore of the chosen entries, databases, database users and
// crontab (the whole account and the DNS records only where the screen allows it), followed
// until it ends. The screen passes the addresses and calls of its own routes.
import { useState } from 'preact/hooks';
import type { RestoreStarted, SnapshotBrowse, SnapshotItem, SnapshotRestoreRequest, SnapshotRow } from '../api';
import { useAction } from './action';
import { Button } from './button';
import { Badge, formatTime, Notice, sizeText, Time } from './components';
import { confirmAction } from './dialogs';
import { Switch } from './forms';
import { Loaded, useLoad } from './load';
import { ChoiceGroup, RestoreProgress, toggled, type RestoreState } from './restores';
import './snapshot-browser.css';

export interface SnapshotAddresses {
  // The API path that lists one folder of the snapshot ('' for the top).
  browsePath: (path: string) => string;
  // The address a link follows to save one file.
  downloadAddress: (path: string) => string;
}

export type SnapshotRestoreChoice = Pick<SnapshotRestoreRequest, 'full' | 'paths' | 'toFolder' | 'databases' | 'dbUsers' | 'cron' | 'dns'>;

// A partial snapshot says what it could not keep.
export function SnapshotStatus({ row }: { row: SnapshotRow }) {
  return (
    <>
      <Badge tone={row.status === 'complete' ? 'success' : 'warning'}>{row.status === 'complete' ? 'Complete' : 'Partial'}</Badge>
      {row.problems && <span class="snapshot-problems">{row.problems}</span>}
    </>
  );
}

interface TreeProps {
  addresses: SnapshotAddresses;
  chosen: string[];
  onChosen: (next: string[]) => void;
}

function SnapshotEntry({ item, addresses, chosen, onChosen }: TreeProps & { item: SnapshotItem }) {
  const [open, setOpen] = useState(false);
  const folder = item.type === 'd';
  return (
    <li>
      <div class="snapshot-entry">
        <input type="checkbox" aria-label={`Choose ${item.path}`} checked={chosen.includes(item.path)} onChange={(event) => onChosen(toggled(chosen, item.path, (event.target as HTMLInputElement).checked))} />
        {folder ? (
          <button type="button" class="snapshot-folder" aria-expanded={open} onClick={() => setOpen(!open)}>
            <span class="snapshot-caret" aria-hidden="true">
              {open ? '▾' : '▸'}
            </span>
            {item.name}
          </button>
        ) : item.type === 'f' ? (
          <a href={addresses.downloadAddress(item.path)} download={item.name} aria-label={`Download ${item.path}`}>
            {item.name}
          </a>
        ) : (
          <span>
            {item.name} → {item.link ?? ''}
          </span>
        )}
        {item.type === 'f' && <span class="snapshot-meta">{sizeText(item.size)}</span>}
        {item.mtime > 0 && <span class="snapshot-meta">{formatTime(new Date(item.mtime * 1000).toISOString())}</span>}
      </div>
      {folder && open && <SnapshotFolder path={item.path} addresses={addresses} chosen={chosen} onChosen={onChosen} />}
    </li>
  );
}

function SnapshotEntries({ items, label, ...tree }: TreeProps & { items: SnapshotItem[]; label: string }) {
  if (items.length === 0) return <p class="snapshot-empty">This folder is empty.</p>;
  return (
    <ul class="snapshot-tree" aria-label={label}>
      {items.map((item) => (
        <SnapshotEntry key={item.path} item={item} {...tree} />
      ))}
    </ul>
  );
}

// An opened folder: its entries are read when it opens.
function SnapshotFolder({ path, ...tree }: TreeProps & { path: string }) {
  const listing = useLoad<SnapshotBrowse>(tree.addresses.browsePath(path));
  return (
    <Loaded loader={listing} loadingLabel={`Opening ${path}…`} failedTitle={`The folder ${path} could not be opened`}>
      {(data) => <SnapshotEntries items={data.items} label={`Files in ${path}`} {...tree} />}
    </Loaded>
  );
}

interface SnapshotBrowserProps {
  addresses: SnapshotAddresses;
  // Set where the whole account may be rebuilt and its DNS records restored (administrators).
  wholeAccountOf?: string;
  restore: (choice: SnapshotRestoreChoice) => Promise<RestoreStarted>;
  readRestore: (id: string) => Promise<RestoreState>;
  // A restore to follow from the start (its id kept in the page address), and where a new one's
  // id is told.
  followRestore?: string;
  onRestoreStarted?: (id: string) => void;
}

export function SnapshotBrowser({ addresses, wholeAccountOf, restore, readRestore, followRestore = '', onRestoreStarted }: SnapshotBrowserProps) {
  const top = useLoad<SnapshotBrowse>(addresses.browsePath(''));
  const [chosen, setChosen] = useState<string[]>([]);
  const [databases, setDatabases] = useState<string[]>([]);
  const [dbUsers, setDbUsers] = useState<string[]>([]);
  const [cron, setCron] = useState(false);
  const [dns, setDns] = useState(false);
  const [toFolder, setToFolder] = useState(true);
  const { busy, message: error, run } = useAction();
  const [restoreId, setRestoreId] = useState(followRestore);
  const nothing = chosen.length === 0 && databases.length === 0 && dbUsers.length === 0 && !cron && !dns;

  const start = async (full: boolean) => {
    const sure = await confirmAction(
      full
        ? {
            title: `Restore ${wholeAccountOf ?? ''} in full?`,
            message: 'The account is rebuilt from this snapshot: its files, databases and settings are replaced.',
            confirmLabel: 'Restore the whole account',
            danger: true,
          }
        : {
            title: 'Start the restore?',
            message:
              chosen.length > 0 && !toFolder
                ? `${chosen.length} chosen item(s) are put back over the live files, together with the other parts chosen.`
                : 'The chosen parts are restored from this snapshot.',
            confirmLabel: 'Restore',
            danger: chosen.length > 0 && !toFolder,
          },
    );
    if (!sure) return;
    await run(async () => {
      const answer = await restore(
        full
          ? { full: true, paths: [], toFolder: false, databases: [], dbUsers: [], cron: false, dns: false }
          : { full: false, paths: chosen, toFolder: chosen.length > 0 && toFolder, databases, dbUsers, cron, dns },
      );
      setRestoreId(answer.id);
      onRestoreStarted?.(answer.id);
    });
  };

  return (
    <Loaded loader={top} loadingLabel="Loading the snapshot…" failedTitle="The snapshot could not be opened">
      {(data) => (
        <div class="snapshot-browser">
          <p class="snapshot-summary">
            Taken <Time value={data.snapshot.createdAt} /> · {data.snapshot.status === 'complete' ? 'complete' : 'partial'}
            {data.snapshot.hostname ? ` · on ${data.snapshot.hostname}` : ''}
          </p>
          {data.snapshot.problems && data.snapshot.problems.length > 0 && (
            <Notice tone="warning" title="Some parts could not be kept">
              <ul aria-label="Snapshot problems">
                {data.snapshot.problems.map((problem, index) => (
                  <li key={index}>{problem}</li>
                ))}
              </ul>
            </Notice>
          )}
          <h3 class="snapshot-heading">Files</h3>
          <div class="snapshot-files">
            <SnapshotEntries items={data.items} label="Snapshot files" addresses={addresses} chosen={chosen} onChosen={setChosen} />
          </div>
          <h3 class="snapshot-heading">Restore</h3>
          {chosen.length > 0 && (
            <Switch label={`Put the ${chosen.length} chosen item(s) into a separate folder (korvel-restore-…) instead of over the live files`} checked={toFolder} onChange={setToFolder} />
          )}
          <ChoiceGroup legend="Databases" names={data.databases.map((entry) => entry.name)} chosen={databases} onChange={setDatabases} />
          <ChoiceGroup legend="Database users" names={data.dbUsers ?? []} chosen={dbUsers} onChange={setDbUsers} />
          {(data.hasCron || wholeAccountOf !== undefined) && (
            <fieldset class="restore-choices">
              <legend>Other parts</legend>
              {data.hasCron && <Switch label="Crontab" checked={cron} onChange={setCron} />}
              {wholeAccountOf !== undefined && <Switch label="DNS records" checked={dns} onChange={setDns} />}
            </fieldset>
          )}
          {error && (
            <Notice tone="error" title="The restore was not started">
              {error}
            </Notice>
          )}
          <div class="form-actions">
            <Button disabled={nothing} busy={busy} onClick={() => void start(false)}>
              Restore chosen ({chosen.length} item(s))
            </Button>
            {wholeAccountOf !== undefined && (
              <Button variant="danger" busy={busy} onClick={() => void start(true)}>
                Restore whole account
              </Button>
            )}
          </div>
          {restoreId && <RestoreProgress key={restoreId} id={restoreId} read={readRestore} />}
        </div>
      )}
    </Loaded>
  );
}
