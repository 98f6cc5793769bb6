// The client's own snapshots at every backup destination, newest first. One of them opens as a
// tree to download files from and to restore chosen parts of the account; each restore is
// followed until it ends. The opened snapshot lives in the page address, so it can be reloaded.
import {
  MY_BACKUPS_PATH,
  myBackupBrowsePath,
  myBackupDownloadAddress,
  myRestoreStatus,
  startMyBackupRestore,
  type MyBackupDestination,
  type SnapshotRow,
} from '../api';
import { Link, usePath, useSearch } from '../router';
import { Button } from '../ui/button';
import { Card, EmptyState, PageHeader, sizeText, Time } from '../ui/components';
import { Loaded, useLoad } from '../ui/load';
import { SnapshotBrowser, SnapshotStatus, type SnapshotAddresses, type SnapshotRestoreChoice } from '../ui/snapshot-browser';
import { DataTable, type Column } from '../ui/table';

function openAddress(path: string, destinationId: string, snapshotId: string): string {
  return `${path}?${new URLSearchParams({ destination: destinationId, snapshot: snapshotId }).toString()}`;
}

function DestinationSnapshots({ entry, path }: { entry: MyBackupDestination; path: string }) {
  const columns: Column<SnapshotRow>[] = [
    { key: 'time', header: 'Taken', render: (row) => <Time value={row.createdAt} /> },
    { key: 'id', header: 'Snapshot', render: (row) => <span class="mono">{row.id}</span>, text: (row) => row.id },
    { key: 'status', header: 'Status', render: (row) => <SnapshotStatus row={row} />, text: (row) => row.status },
    { key: 'files', header: 'Files', className: 'col-number', render: (row) => String(row.files) },
    { key: 'size', header: 'Size', className: 'col-number', render: (row) => sizeText(row.bytes) },
    {
      key: 'actions',
      header: 'Actions',
      className: 'col-actions',
      render: (row) => (
        <Link class="btn btn-secondary btn-small" href={openAddress(path, entry.destinationId, row.id)} aria-label={`Browse ${row.id}`}>
          Browse
        </Link>
      ),
    },
  ];
  return (
    <Card title={entry.destinationName} id={`my-backups-${entry.destinationId}`}>
      <DataTable caption={`Snapshots at ${entry.destinationName}`} rows={entry.snapshots} columns={columns} rowKey={(row) => row.id} emptyTitle="No snapshots here" searchLabel="Search snapshots" />
    </Card>
  );
}

function OpenedSnapshot({ destinationId, snapshotId, restoreId, onRestoreStarted }: { destinationId: string; snapshotId: string; restoreId: string; onRestoreStarted: (id: string) => void }) {
  const addresses: SnapshotAddresses = {
    browsePath: (path) => myBackupBrowsePath(destinationId, snapshotId, path),
    downloadAddress: (path) => myBackupDownloadAddress(destinationId, snapshotId, path),
  };
  // Whatever the screen holds, the server restores into the client's own account only.
  const restore = (choice: SnapshotRestoreChoice) =>
    startMyBackupRestore({
      destinationId,
      snapshotId,
      paths: choice.paths,
      toFolder: choice.toFolder,
      databases: choice.databases,
      dbUsers: choice.dbUsers,
      cron: choice.cron,
    });
  return (
    <Card title={`Snapshot ${snapshotId}`} id="my-backups-snapshot">
      <SnapshotBrowser addresses={addresses} restore={restore} readRestore={myRestoreStatus} followRestore={restoreId} onRestoreStarted={onRestoreStarted} />
    </Card>
  );
}

export function MyBackupsScreen() {
  const path = usePath();
  const query = new URLSearchParams(useSearch());
  const destinationId = query.get('destination') ?? '';
  const snapshotId = query.get('snapshot') ?? '';
  const listing = useLoad<MyBackupDestination[]>(MY_BACKUPS_PATH);

  if (snapshotId !== '') {
    return (
      <>
        <PageHeader
          title="Backups"
          description="Browse this snapshot, download files from it, or restore parts of your account."
          actions={
            <Link class="btn btn-secondary" href={path}>
              Back to all backups
            </Link>
          }
        />
        <OpenedSnapshot
          key={`${destinationId}|${snapshotId}`}
          destinationId={destinationId}
          snapshotId={snapshotId}
          restoreId={query.get('restore') ?? ''}
          onRestoreStarted={(id) => {
            // Kept in the address for a reload; the page stays where it is.
            const next = new URLSearchParams(query);
            next.set('restore', id);
            window.history.replaceState(null, '', `${path}?${next.toString()}`);
          }}
        />
      </>
    );
  }

  return (
    <>
      <PageHeader
        title="Backups"
        description="Snapshots of your account kept by this server. Open one to download files or restore parts of your account."
        actions={
          <Button variant="secondary" busy={listing.busy} onClick={() => void listing.reload()}>
            Refresh
          </Button>
        }
      />
      <Loaded loader={listing} loadingLabel="Loading your backups…" failedTitle="Your backups could not be listed">
        {(entries) =>
          entries.length === 0 ? (
            <Card>
              <EmptyState title="No backups yet">Snapshots of your account appear here once one has been taken.</EmptyState>
            </Card>
          ) : (
            entries.map((entry) => <DestinationSnapshots key={entry.destinationId} entry={entry} path={path} />)
          )
        }
      </Loaded>
    </>
  );
}
