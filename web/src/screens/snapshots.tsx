import { useEffect, useState } from 'preact/hooks';
import {
  ACCOUNTS_PATH,
  BACKUP_DESTINATIONS_PATH,
  cleanupSnapshots,
  deleteSnapshot,
  deleteSnapshotSchedule,
  describeError,
  listSnapshots,
  recoveryKey,
  restorationLog,
  runSnapshotSchedule,
  saveSnapshotSchedule,
  snapshotBrowsePath,
  snapshotDownloadAddress,
  snapshotListPath,
  SNAPSHOT_RUNS_PATH,
  SNAPSHOT_SCHEDULES_PATH,
  SNAPSHOT_SSH_KEY_PATH,
  startSnapshotRestore,
  startSnapshotRun,
  type BackupDestination,
  type HostingAccount,
  type SnapshotListing,
  type SnapshotRow,
  type SnapshotRun,
  type SnapshotSchedule,
} from '../api';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Card, PageHeader, sizeText, Time } from '../ui/components';
import { confirmAction } from '../ui/dialogs';
import { Field, Form, FormActions, hasProblems, SelectField, Switch, TextField } from '../ui/forms';
import { Loaded, useLoad } from '../ui/load';
import { Modal } from '../ui/modal';
import { RunStatusBadge, toggled } from '../ui/restores';
import { SnapshotBrowser, SnapshotStatus, type SnapshotAddresses } from '../ui/snapshot-browser';
import { DataTable, LoadedTable, type Column } from '../ui/table';
import { destinationOptions } from './backups';
import { type Outcome, OutcomeToast, useOutcomeActions } from './hosting';
import './snapshots.css';

// How often the run list is read again while a run is going.
const RUN_POLL_MS = 2000;

function AccountChoices({ legend, accounts, chosen, onChange }: { legend: string; accounts: HostingAccount[]; chosen: string[]; onChange: (next: string[]) => void }) {
  return (
    <fieldset class="snapshots-accounts">
      <legend>{legend}</legend>
      {accounts.map((account) => (
        <label key={account.id} class="snapshots-check">
          <input type="checkbox" checked={chosen.includes(account.id)} onChange={(event) => onChange(toggled(chosen, account.id, (event.target as HTMLInputElement).checked))} />
          {account.username}
        </label>
      ))}
    </fieldset>
  );
}

type ScheduleDraft = {
  name: string;
  destinationId: string;
  accountIds: string[];
  schedule: string;
  includeServer: boolean;
  keepLast: string;
  keepDaily: string;
  keepWeekly: string;
  keepMonthly: string;
  enabled: boolean;
};
type ScheduleProblems = Partial<Record<'name' | 'schedule' | 'destinationId' | 'keep' | 'form', string>>;

function ScheduleDialog({
  schedule,
  accounts,
  destinations,
  onClose,
  onSaved,
}: {
  schedule: SnapshotSchedule | null;
  accounts: HostingAccount[];
  destinations: BackupDestination[];
  onClose: () => void;
  onSaved: (message: string) => void;
}) {
  const [draft, setDraft] = useState<ScheduleDraft>(() => ({
    name: schedule?.name ?? '',
    destinationId: schedule?.destinationId ?? destinations[0]?.id ?? '',
    accountIds: schedule?.accountIds ?? [],
    schedule: schedule?.schedule ?? '0 3 * * *',
    includeServer: schedule?.includeServer ?? true,
    keepLast: String(schedule?.keepLast ?? 0),
    keepDaily: String(schedule?.keepDaily ?? 7),
    keepWeekly: String(schedule?.keepWeekly ?? 4),
    keepMonthly: String(schedule?.keepMonthly ?? 3),
    enabled: schedule?.enabled ?? true,
  }));
  const { busy, message, setMessage: setProblems, run } = useAction<ScheduleProblems>();
  const problems = message ?? {};
  const set = <K extends keyof ScheduleDraft>(key: K) => (value: ScheduleDraft[K]) => setDraft((current) => ({ ...current, [key]: value }));

  const save = async () => {
    const found: ScheduleProblems = {};
    if (draft.name.trim() === '') found.name = 'Enter a name';
    if (draft.schedule.trim().split(/\s+/).length !== 5) found.schedule = 'Enter five cron fields';
    if (draft.destinationId === '') found.destinationId = 'Add a backup destination first';
    const counts = [draft.keepLast, draft.keepDaily, draft.keepWeekly, draft.keepMonthly];
    if (counts.some((count) => !/^\d{1,4}$/.test(count.trim()))) found.keep = 'Enter whole numbers from 0 to 3650';
    setProblems(found);
    if (hasProblems(found)) return;
    await run(
      async () => {
        const saved = await saveSnapshotSchedule({
          id: schedule?.id,
          name: draft.name,
          destinationId: draft.destinationId,
          accountIds: draft.accountIds,
          schedule: draft.schedule.trim(),
          includeServer: draft.includeServer,
          keepLast: Number(draft.keepLast),
          keepDaily: Number(draft.keepDaily),
          keepWeekly: Number(draft.keepWeekly),
          keepMonthly: Number(draft.keepMonthly),
          enabled: draft.enabled,
        });
        onSaved(`Schedule ${saved.name} saved`);
      },
      { failed: (failure) => ({ form: describeError(failure) }) },
    );
  };

  return (
    <Modal title={schedule ? `Edit schedule ${schedule.name}` : 'New snapshot schedule'} onClose={onClose} wide>
      <Form onSubmit={save} error={problems.form}>
        <TextField id="sched-name" label="Name" value={draft.name} onValue={set('name')} error={problems.name} autocomplete="off" />
        <SelectField id="sched-destination" label="Destination" error={problems.destinationId} value={draft.destinationId} onValue={set('destinationId')} options={destinationOptions(destinations)} />
        <TextField id="sched-cron" label="Schedule" value={draft.schedule} onValue={set('schedule')} error={problems.schedule} hint="Five cron fields: minute, hour, day, month, weekday." autocomplete="off" />
        <AccountChoices legend="Accounts (none chosen means all active accounts)" accounts={accounts} chosen={draft.accountIds} onChange={set('accountIds')} />
        <Switch label="Also snapshot the panel server" checked={draft.includeServer} onChange={set('includeServer')} />
        <Field id="sched-keep" label="Snapshots to keep" error={problems.keep} hint="0 everywhere keeps every snapshot.">
          <div id="sched-keep" class="snapshots-keep">
            <TextField id="sched-keep-last" label="Last" inputMode="numeric" value={draft.keepLast} onValue={set('keepLast')} />
            <TextField id="sched-keep-daily" label="Daily" inputMode="numeric" value={draft.keepDaily} onValue={set('keepDaily')} />
            <TextField id="sched-keep-weekly" label="Weekly" inputMode="numeric" value={draft.keepWeekly} onValue={set('keepWeekly')} />
            <TextField id="sched-keep-monthly" label="Monthly" inputMode="numeric" value={draft.keepMonthly} onValue={set('keepMonthly')} />
          </div>
        </Field>
        <Switch label="Enabled" checked={draft.enabled} onChange={set('enabled')} />
        <FormActions onCancel={onClose} submit="Save schedule" busy={busy} />
      </Form>
    </Modal>
  );
}

function RunDialog({ accounts, destinations, onClose, onStarted }: { accounts: HostingAccount[]; destinations: BackupDestination[]; onClose: () => void; onStarted: (message: string) => void }) {
  const [destinationId, setDestinationId] = useState(destinations[0]?.id ?? '');
  const [all, setAll] = useState(true);
  const [chosen, setChosen] = useState<string[]>([]);
  const [includeServer, setIncludeServer] = useState(false);
  // A refusal stays shown while the next attempt runs.
  const { busy, message: error, run } = useAction({ keepsMessage: true });

  const start = () =>
    run(async () => {
      const answer = await startSnapshotRun({ destinationId, accountIds: all ? [] : chosen, all, includeServer });
      onStarted(answer.message);
    });

  return (
    <Modal title="Start a snapshot run" onClose={onClose} wide>
      <Form onSubmit={start} error={error}>
        <SelectField id="run-destination" label="Destination" value={destinationId} onValue={setDestinationId} options={destinationOptions(destinations)} />
        <Switch label="All active accounts" checked={all} onChange={setAll} />
        {!all && (
          <AccountChoices legend="Accounts" accounts={accounts} chosen={chosen} onChange={setChosen} />
        )}
        <Switch label="Also snapshot the panel server" checked={includeServer} onChange={setIncludeServer} />
        <FormActions onCancel={onClose} submit="Start run" busy={busy} />
      </Form>
    </Modal>
  );
}

// One account snapshot opened for browsing and restoring; restores are followed in their
// restoration log.
function BrowseDialog({ destinationId, username, snapshot, onClose }: { destinationId: string; username: string; snapshot: SnapshotRow; onClose: () => void }) {
  const addresses: SnapshotAddresses = {
    browsePath: (path) => snapshotBrowsePath(username, destinationId, snapshot.id, path),
    downloadAddress: (path) => snapshotDownloadAddress(username, destinationId, snapshot.id, path),
  };
  return (
    <Modal title={`Snapshot ${snapshot.id} of ${username}`} onClose={onClose} wide>
      <SnapshotBrowser
        addresses={addresses}
        wholeAccountOf={username}
        restore={(choice) => startSnapshotRestore({ destinationId, username, snapshotId: snapshot.id, ...choice })}
        readRestore={restorationLog}
      />
      <FormActions onCancel={onClose} cancelLabel="Close" />
    </Modal>
  );
}

type ListedSnapshot = SnapshotRow & { owner: string };

function SnapshotsCard({ destinations, onOutcome }: { destinations: BackupDestination[]; onOutcome: (outcome: Outcome | null) => void }) {
  const [destinationId, setDestinationId] = useState(destinations[0]?.id ?? '');
  const listing = useLoad<SnapshotListing>(snapshotListPath(destinationId));
  const [browsing, setBrowsing] = useState<ListedSnapshot | null>(null);
  const { isWorking, act } = useOutcomeActions(onOutcome);

  const refresh = () =>
    act('refresh', 'The destination could not be read', async () => {
      listing.replace(await listSnapshots(destinationId, true));
      return 'The list now matches the destination';
    });

  const remove = async (row: ListedSnapshot) => {
    const sure = await confirmAction({
      title: `Delete the snapshot ${row.id}?`,
      message: 'The snapshot is removed from the destination; its space is freed at the next cleanup.',
      confirmLabel: 'Delete snapshot',
      danger: true,
    });
    if (!sure) return;
    await act(`del-${row.kind}-${row.owner}-${row.id}`, 'The snapshot was not deleted', async () => {
      const answer = await deleteSnapshot(destinationId, row.kind, row.owner, row.id);
      await listing.reload();
      return answer.message;
    });
  };

  const cleanup = () =>
    act('cleanup', 'The cleanup failed', async () => {
      const result = await cleanupSnapshots(destinationId);
      return `Cleanup done: ${result.blobsRemoved} unused file(s) removed, ${sizeText(result.bytesFreed)} freed${result.missing > 0 ? `, ${result.missing} missing` : ''}`;
    });

  const rowsOf = (data: SnapshotListing): ListedSnapshot[] => [
    ...data.server.map((row) => ({ ...row, owner: '' })),
    ...data.accounts.flatMap((account) => account.snapshots.map((row) => ({ ...row, owner: account.username }))),
  ];

  const columns: Column<ListedSnapshot>[] = [
    { key: 'what', header: 'Of', render: (row) => (row.kind === 'server' ? <strong>Server</strong> : row.owner), text: (row) => row.owner || 'server' },
    { key: 'id', header: 'Snapshot', render: (row) => <span class="backups-mono">{row.id}</span>, text: (row) => row.id },
    { key: 'time', header: 'Taken', render: (row) => <Time value={row.createdAt} /> },
    { key: 'status', header: 'Status', render: (row) => <SnapshotStatus row={row} />, text: (row) => `${row.status} ${row.problems ?? ''}` },
    { key: 'size', header: 'Size', className: 'col-number', render: (row) => sizeText(row.bytes) },
    {
      key: 'actions',
      header: 'Actions',
      className: 'col-actions',
      render: (row) => (
        <div class="row-actions">
          {row.kind === 'account' && (
            <Button variant="secondary" class="btn-small" aria-label={`Browse ${row.owner} ${row.id}`} onClick={() => setBrowsing(row)}>
              Browse
            </Button>
          )}
          <Button variant="danger" class="btn-small" aria-label={`Delete ${row.owner || 'server'} ${row.id}`} busy={isWorking(`del-${row.kind}-${row.owner}-${row.id}`)} onClick={() => void remove(row)}>
            Delete
          </Button>
        </div>
      ),
    },
  ];

  return (
    <Card
      title="Snapshots"
      id="snapshot-list"
      actions={
        <>
          <Button variant="secondary" busy={isWorking('refresh')} disabled={destinationId === ''} onClick={() => void refresh()}>
            Read the destination again
          </Button>
          <Button variant="secondary" busy={isWorking('cleanup')} disabled={destinationId === ''} onClick={() => void cleanup()}>
            Clean up
          </Button>
        </>
      }
    >
      <SelectField id="snapshots-destination" label="Destination" value={destinationId} onValue={setDestinationId} options={destinationOptions(destinations)} />
      {destinationId === '' ? (
        <p>Add a backup destination on the backups page first.</p>
      ) : (
        <Loaded loader={listing} loadingLabel="Loading snapshots…" failedTitle="The snapshots could not be listed">
          {(data) => (
            <DataTable caption="Snapshots at this destination" rows={rowsOf(data)} columns={columns} rowKey={(row) => `${row.kind}|${row.owner}|${row.id}`} emptyTitle="No snapshots yet" searchLabel="Search snapshots" />
          )}
        </Loaded>
      )}
      {browsing && <BrowseDialog destinationId={destinationId} username={browsing.owner} snapshot={browsing} onClose={() => setBrowsing(null)} />}
    </Card>
  );
}

function KeysCard({ onOutcome }: { onOutcome: (outcome: Outcome) => void }) {
  const sshKey = useLoad<{ publicKey: string; serverId: string }>(SNAPSHOT_SSH_KEY_PATH);
  const { busy, message: recovery, run } = useAction<string>();

  // The key is the message; a failure goes to the screen's outcome.
  const reveal = () =>
    run(async () => (await recoveryKey()).recoveryKey, {
      failed: (failure) => {
        onOutcome({ tone: 'error', title: 'The recovery key could not be shown', text: describeError(failure) });
        return undefined;
      },
    });

  return (
    <Card title="Keys" id="snapshot-keys">
      <Loaded loader={sshKey} loadingLabel="Loading the SSH key…" failedTitle="The SSH key could not be read">
        {(data) => (
          <>
            <p>
              Server id: <span class="backups-mono">{data.serverId}</span>
            </p>
            <Field id="snapshots-ssh-key" label="The panel's SSH public key" hint="Add this line to the authorized keys of SFTP destinations that log in with the panel's key.">
              <textarea id="snapshots-ssh-key" class="input backups-mono" readOnly rows={2} value={data.publicKey} />
            </Field>
          </>
        )}
      </Loaded>
      {!recovery ? (
        <Button variant="secondary" busy={busy} onClick={() => void reveal()}>
          Show the recovery key
        </Button>
      ) : (
        <Field id="snapshots-recovery-key" label="Recovery key" hint="Keep it away from this server: without it no snapshot can be read after a loss of the server.">
          <input id="snapshots-recovery-key" class="input backups-mono" readOnly value={recovery} />
        </Field>
      )}
    </Card>
  );
}

export function SnapshotsScreen() {
  const destinations = useLoad<BackupDestination[]>(BACKUP_DESTINATIONS_PATH);
  const accounts = useLoad<HostingAccount[]>(ACCOUNTS_PATH);
  const schedules = useLoad<SnapshotSchedule[]>(SNAPSHOT_SCHEDULES_PATH);
  const runs = useLoad<SnapshotRun[]>(SNAPSHOT_RUNS_PATH);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [editing, setEditing] = useState<SnapshotSchedule | 'new' | null>(null);
  const [starting, setStarting] = useState(false);
  const { isWorking, act } = useOutcomeActions(setOutcome);
  // Set when a run was started here, so that the list is read until its row shows up.
  const [awaitingRun, setAwaitingRun] = useState(false);

  const running = runs.state.status === 'ready' && runs.state.data.some((run) => run.status === 'running');
  useEffect(() => {
    if (!running && !awaitingRun) return undefined;
    const timer = window.setInterval(() => {
      void runs.reload();
      void schedules.reload();
      setAwaitingRun(false);
    }, RUN_POLL_MS);
    return () => window.clearInterval(timer);
  }, [running, awaitingRun]);

  const destinationList = destinations.state.status === 'ready' ? destinations.state.data : [];
  const accountList = accounts.state.status === 'ready' ? accounts.state.data : [];
  const destinationName = (id: string) => destinationList.find((d) => d.id === id)?.name ?? id;


  const runNow = (schedule: SnapshotSchedule) =>
    act(`run-${schedule.id}`, `The schedule ${schedule.name} was not started`, async () => {
      const answer = await runSnapshotSchedule(schedule.id);
      setAwaitingRun(true);
      await runs.reload();
      return answer.message;
    });

  const removeSchedule = async (schedule: SnapshotSchedule) => {
    const sure = await confirmAction({
      title: `Delete the schedule ${schedule.name}?`,
      message: 'Snapshots it took and its runs stay.',
      confirmLabel: 'Delete schedule',
      danger: true,
    });
    if (!sure) return;
    await act(`del-${schedule.id}`, `The schedule ${schedule.name} was not deleted`, async () => {
      const answer = await deleteSnapshotSchedule(schedule.id);
      await schedules.reload();
      return answer.message;
    });
  };

  const scheduleColumns: Column<SnapshotSchedule>[] = [
    { key: 'name', header: 'Name', render: (row) => <strong>{row.name}</strong>, text: (row) => row.name },
    { key: 'destination', header: 'Destination', render: (row) => destinationName(row.destinationId) },
    { key: 'cron', header: 'Schedule', render: (row) => <span class="backups-mono">{row.schedule}</span> },
    { key: 'accounts', header: 'Accounts', render: (row) => (row.accountIds.length === 0 ? 'All' : String(row.accountIds.length)) + (row.includeServer ? ' + server' : '') },
    { key: 'enabled', header: 'Enabled', render: (row) => (row.enabled ? 'Yes' : 'No') },
    { key: 'last', header: 'Last run', render: (row) => (row.lastRun ? <><Time value={row.lastRun} /> {row.lastStatus && <RunStatusBadge status={row.lastStatus} />}</> : 'Never') },
    {
      key: 'actions',
      header: 'Actions',
      className: 'col-actions',
      render: (row) => (
        <div class="row-actions">
          <Button class="btn-small" aria-label={`Run ${row.name} now`} busy={isWorking(`run-${row.id}`)} onClick={() => void runNow(row)}>
            Run now
          </Button>
          <Button variant="secondary" class="btn-small" aria-label={`Edit ${row.name}`} onClick={() => setEditing(row)}>
            Edit
          </Button>
          <Button variant="danger" class="btn-small" aria-label={`Delete ${row.name}`} busy={isWorking(`del-${row.id}`)} onClick={() => void removeSchedule(row)}>
            Delete
          </Button>
        </div>
      ),
    },
  ];

  const runColumns: Column<SnapshotRun>[] = [
    { key: 'time', header: 'Started', render: (row) => <Time value={row.startedAt ?? undefined} /> },
    { key: 'schedule', header: 'Schedule', render: (row) => row.scheduleName || (row.trigger === 'manual' ? 'By hand' : row.trigger), text: (row) => row.scheduleName },
    { key: 'target', header: 'Target', render: (row) => row.target, text: (row) => row.target },
    { key: 'status', header: 'Status', render: (row) => <RunStatusBadge status={row.status} />, text: (row) => row.status },
    { key: 'new', header: 'New data', className: 'col-number', render: (row) => sizeText(row.newBytes) },
    { key: 'message', header: 'Message', render: (row) => <span class="backups-message">{row.message}</span>, text: (row) => row.message },
  ];

  return (
    <>
      <PageHeader
        title="Snapshots"
        description="Deduplicated, encrypted snapshots of accounts and of this server, on local folders or SFTP servers."
        actions={
          <>
            <Button variant="secondary" disabled={destinationList.length === 0} onClick={() => setStarting(true)}>
              Start a run
            </Button>
            <Button disabled={destinationList.length === 0} onClick={() => setEditing('new')}>
              New schedule
            </Button>
          </>
        }
      />
      <OutcomeToast outcome={outcome} />
      <Card title="Schedules" id="snapshot-schedules">
        <LoadedTable
          loader={schedules}
          loadingLabel="Loading schedules…"
          failedTitle="The schedules could not be loaded"
          caption="Snapshot schedules"
          columns={scheduleColumns}
          rowKey={(row) => row.id}
          emptyTitle="No schedules yet"
          emptyText="Create a schedule to take snapshots automatically."
          searchLabel="Search schedules"
        />
      </Card>
      <Card title="Runs" id="snapshot-runs" actions={<Button variant="secondary" onClick={() => void runs.reload()}>Refresh</Button>}>
        <LoadedTable
          loader={runs}
          loadingLabel="Loading runs…"
          failedTitle="The runs could not be loaded"
          caption="Snapshot runs"
          columns={runColumns}
          rowKey={(row) => row.id}
          emptyTitle="No runs yet"
          emptyText="Runs appear here when a schedule or a manual run starts."
          searchLabel="Search runs"
        />
      </Card>
      {destinations.state.status === 'ready' && <SnapshotsCard key={destinationList.map((d) => d.id).join()} destinations={destinationList} onOutcome={setOutcome} />}
      <KeysCard onOutcome={setOutcome} />
      {editing && (
        <ScheduleDialog
          schedule={editing === 'new' ? null : editing}
          accounts={accountList}
          destinations={destinationList}
          onClose={() => setEditing(null)}
          onSaved={(message) => {
            setEditing(null);
            setOutcome({ tone: 'success', title: message });
            void schedules.reload();
          }}
        />
      )}
      {starting && (
        <RunDialog
          accounts={accountList}
          destinations={destinationList}
          onClose={() => setStarting(false)}
          onStarted={(message) => {
            setStarting(false);
            setOutcome({ tone: 'success', title: message });
            setAwaitingRun(true);
            void runs.reload();
          }}
        />
      )}
    </>
  );
}
