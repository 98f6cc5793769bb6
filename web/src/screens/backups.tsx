import { useEffect, useRef, useState } from 'preact/hooks';
import {
  ApiError,
  BACKUP_DESTINATIONS_PATH,
  BACKUP_JOBS_PATH,
  BACKUP_LOGS_PATH,
  createBackupJob,
  deleteBackupDestination,
  deleteBackupJob,
  deleteRemoteArchive,
  describeError,
  remoteArchivesPath,
  runBackupJob,
  saveBackupDestination,
  testBackupDestination,
  updateBackupJob,
  ACCOUNTS_PATH,
  type BackupDestination,
  type BackupJob,
  type BackupLog,
  type HostingAccount,
  type RemoteArchive,
} from '../api';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Badge, Card, PageHeader, sizeText, Time } from '../ui/components';
import { confirmAction } from '../ui/dialogs';
import { Form, FormActions, hasProblems, SelectField, Switch, TextField, type SelectOption } from '../ui/forms';
import { Loaded, useLoad } from '../ui/load';
import { Modal } from '../ui/modal';
import { RunStatusBadge } from '../ui/restores';
import { Link } from '../router';
import { DataTable, LoadedTable, type Column } from '../ui/table';
import { failedOutcome, type Outcome, OutcomeNotice, OutcomeToast, useOutcomeActions } from './hosting';
import './backups.css';

// How often the run list is read again while a run is going.
const LOG_POLL_MS = 2000;

// Screens that show sizes beside these lists have long taken the formatter from here.
export { sizeText } from '../ui/components';

export function destinationOptions(destinations: BackupDestination[]): SelectOption[] {
  return destinations.map((d) => ({ value: d.id, label: d.name }));
}

const DESTINATION_KINDS: SelectOption[] = [
  { value: 'sftp', label: 'SFTP server' },
  { value: 'local', label: 'Local folder' },
];

const DESTINATION_LOGINS: SelectOption[] = [
  { value: 'password', label: 'Password' },
  { value: 'key', label: "The panel's SSH key" },
];

function hostKeyOf(failure: unknown): string {
  if (failure instanceof ApiError && typeof failure.body === 'object' && failure.body !== null) {
    const key = (failure.body as { hostKey?: unknown }).hostKey;
    return typeof key === 'string' ? key : '';
  }
  return '';
}

type DestinationDraft = Omit<BackupDestination, 'port' | 'createdAt'> & { port: string };
type DestinationProblems = Partial<Record<'name' | 'host' | 'port' | 'username' | 'password' | 'remotePath' | 'form', string>>;

function destinationDraft(d: BackupDestination | null): DestinationDraft {
  return {
    id: d?.id ?? '',
    name: d?.name ?? '',
    host: d?.kind === 'local' ? '' : (d?.host ?? ''),
    port: String(d?.port ?? 22),
    username: d?.kind === 'local' ? '' : (d?.username ?? ''),
    password: '',
    remotePath: d?.remotePath ?? '',
    hostKey: d?.hostKey ?? '',
    kind: d?.kind ?? 'sftp',
    auth: d?.auth ?? 'password',
  };
}

function checkDestination(draft: DestinationDraft, creating: boolean): DestinationProblems {
  const problems: DestinationProblems = {};
  if (draft.name.trim() === '') problems.name = 'Enter a name';
  if (draft.kind === 'local') {
    if (!draft.remotePath.startsWith('/')) problems.remotePath = 'Enter an absolute folder such as /backup';
    return problems;
  }
  if (draft.host.trim() === '') problems.host = 'Enter the server name or address';
  if (!/^\d{1,5}$/.test(draft.port.trim())) problems.port = 'Enter a port number';
  if (draft.username.trim() === '') problems.username = 'Enter the login name';
  if (creating && draft.auth === 'password' && draft.password.trim() === '') problems.password = 'Enter the password';
  return problems;
}

function DestinationDialog({ destination, onClose, onSaved }: { destination: BackupDestination | null; onClose: () => void; onSaved: (message: string) => void }) {
  const [draft, setDraft] = useState<DestinationDraft>(() => destinationDraft(destination));
  const saving = useAction<DestinationProblems>();
  const problems = saving.message ?? {};
  const setProblems = saving.setMessage;
  const testing = useAction<Outcome>();
  const tested = testing.message;
  const local = draft.kind === 'local';

  const set = (key: keyof DestinationDraft) => (value: string) => {
    setDraft((current) => ({ ...current, [key]: value }));
    setProblems((current) => ({ ...current, [key]: undefined }));
  };

  const body = (): BackupDestination => ({ ...draft, port: Number(draft.port) || 0 });

  // Asks before a server key goes into the form; it is stored only when the form is saved.
  const offerKey = async (key: string, changed: boolean) => {
    if (key === '' || key === draft.hostKey) return;
    const trust = await confirmAction({
      title: changed ? 'The server key has changed' : 'Trust this server key?',
      message: changed
        ? `The server now presents the key ${key}, not the pinned ${draft.hostKey || 'key'}. Only trust it if you know the server was reinstalled or its keys were replaced.`
        : `The server presented the key ${key}. Compare it with the server's own fingerprint (ssh-keygen -lf on its host key) before trusting it.`,
      confirmLabel: 'Trust this key',
      danger: changed,
    });
    if (trust) setDraft((current) => ({ ...current, hostKey: key }));
  };

  // A refused test may still name the server's key, which is offered like that of a passed one;
  // both outcomes are shown before a key is offered.
  const test = () =>
    testing.run(
      async () => {
        try {
          const answer = await testBackupDestination({
            id: draft.id || undefined,
            host: local ? undefined : draft.host,
            port: local ? undefined : Number(draft.port) || 0,
            username: local ? undefined : draft.username,
            password: draft.password || undefined,
            remotePath: draft.remotePath,
            kind: draft.kind,
            auth: draft.auth,
          });
          testing.setMessage({ tone: 'success', title: answer.message });
          if (answer.hostKey) await offerKey(answer.hostKey, false);
        } catch (failure) {
          testing.setMessage({ tone: 'error', title: 'The connection test failed', text: describeError(failure) });
          const key = hostKeyOf(failure);
          if (key !== '' && draft.hostKey !== '' && key !== draft.hostKey) await offerKey(key, true);
        }
      },
      { failed: () => undefined },
    );

  const save = async () => {
    const found = checkDestination(draft, draft.id === '');
    setProblems(found);
    if (hasProblems(found)) return;
    await saving.run(
      async () => {
        const saved = await saveBackupDestination(body());
        onSaved(`Destination ${saved.name} saved`);
      },
      { failed: (failure) => ({ form: describeError(failure) }) },
    );
  };

  return (
    <Modal title={destination ? `Edit destination ${destination.name}` : 'New backup destination'} onClose={onClose} wide>
      <Form onSubmit={save} error={problems.form}>
        <TextField id="dest-name" label="Name" value={draft.name} onValue={set('name')} error={problems.name} autocomplete="off" />
        <SelectField id="dest-kind" label="Kind" value={draft.kind} onValue={set('kind')} options={DESTINATION_KINDS} />
        {!local && (
          <>
            <div class="field-pair">
              <TextField id="dest-host" label="Server" value={draft.host} onValue={set('host')} error={problems.host} autocomplete="off" />
              <TextField id="dest-port" label="Port" inputMode="numeric" value={draft.port} onValue={set('port')} error={problems.port} autocomplete="off" />
            </div>
            <TextField id="dest-user" label="Login name" value={draft.username} onValue={set('username')} error={problems.username} autocomplete="off" />
            <SelectField id="dest-auth" label="Log in with" hint="The panel's SSH key is shown on the snapshots page." value={draft.auth} onValue={set('auth')} options={DESTINATION_LOGINS} />
            {draft.auth === 'password' && (
              <TextField
                id="dest-password"
                label="Password"
                type="password"
                value={draft.password}
                onValue={set('password')}
                error={problems.password}
                hint={draft.id ? 'Leave empty to keep the stored password.' : undefined}
                autocomplete="new-password"
              />
            )}
          </>
        )}
        <TextField
          id="dest-path"
          label={local ? 'Folder' : 'Remote folder'}
          value={draft.remotePath}
          onValue={set('remotePath')}
          error={problems.remotePath}
          hint={local ? 'An absolute folder on this server, such as /backup. Local folders take snapshots only.' : 'Empty means the root folder.'}
          autocomplete="off"
        />
        {!local && (
          <p class="backups-key" aria-label="Pinned server key">
            Server key: <span class="backups-mono">{draft.hostKey || 'not pinned yet (the first backup pins it)'}</span>
          </p>
        )}
        <OutcomeNotice outcome={tested} />
        <FormActions onCancel={onClose} submit="Save destination" busy={saving.busy}>
          <Button variant="secondary" busy={testing.busy} onClick={() => void test()}>
            Test connection
          </Button>
        </FormActions>
      </Form>
    </Modal>
  );
}

type JobDraft = { name: string; accountId: string; destinationId: string; directory: string; schedule: string; dbInclude: boolean; retentionCount: string };
type JobProblems = Partial<Record<keyof JobDraft | 'form', string>>;

function JobDialog({
  job,
  accounts,
  destinations,
  onClose,
  onSaved,
}: {
  job: BackupJob | null;
  accounts: HostingAccount[];
  destinations: BackupDestination[];
  onClose: () => void;
  onSaved: (message: string) => void;
}) {
  const [draft, setDraft] = useState<JobDraft>(() => ({
    name: job?.name ?? '',
    accountId: job?.accountId ?? 'all',
    destinationId: job?.destinationId ?? destinations.find((d) => d.kind === 'sftp')?.id ?? '',
    directory: job?.directory ?? '',
    schedule: job?.schedule ?? '0 2 * * *',
    dbInclude: job ? job.dbInclude === 1 : true,
    retentionCount: String(job?.retentionCount ?? 7),
  }));
  const { busy, message, setMessage: setProblems, run } = useAction<JobProblems>();
  const problems = message ?? {};

  const set = (key: keyof JobDraft) => (value: string | boolean) => {
    setDraft((current) => ({ ...current, [key]: value }));
    setProblems((current) => ({ ...current, [key]: undefined }));
  };

  const save = async () => {
    const found: JobProblems = {};
    if (draft.name.trim() === '') found.name = 'Enter a name';
    if (draft.schedule.trim() === '') found.schedule = 'Enter a schedule';
    if (!/^\d{1,6}$/.test(draft.retentionCount.trim())) found.retentionCount = 'Enter a whole number';
    setProblems(found);
    if (hasProblems(found)) return;
    const body = {
      name: draft.name,
      accountId: draft.accountId,
      destinationId: draft.destinationId,
      directory: draft.directory,
      schedule: draft.schedule,
      dbInclude: draft.dbInclude ? 1 : 0,
      retentionCount: Number(draft.retentionCount),
    };
    await run(
      async () => {
        const saved = job ? await updateBackupJob(job.id, body) : await createBackupJob(body);
        onSaved(`Backup job ${saved.name} saved`);
      },
      { failed: (failure) => ({ form: describeError(failure) }) },
    );
  };

  return (
    <Modal title={job ? `Edit backup job ${job.name}` : 'New backup job'} onClose={onClose} wide>
      <Form onSubmit={save} error={problems.form}>
        <TextField id="job-name" label="Name" value={draft.name} onValue={set('name')} error={problems.name} hint="Letters, digits, dot, dash and underscore." autocomplete="off" />
        <SelectField
          id="job-account"
          label="Account"
          value={draft.accountId}
          onValue={set('accountId')}
          options={[{ value: 'all', label: 'All active accounts' }, ...accounts.map((account) => ({ value: account.id, label: account.username }))]}
        />
        <SelectField
          id="job-destination"
          label="Destination"
          value={draft.destinationId}
          onValue={set('destinationId')}
          options={[
            { value: '', label: 'The oldest SFTP destination' },
            // Classic archives go over SFTP only; a job saved on a local folder before keeps it
            // listed so the form shows what it is set to.
            ...destinations
              .filter((d) => d.kind === 'sftp' || d.id === job?.destinationId)
              .map((d) => ({ value: d.id, label: d.kind === 'local' ? `${d.name} (local folder)` : d.name })),
          ]}
        />
        <TextField id="job-schedule" label="Schedule" value={draft.schedule} onValue={set('schedule')} error={problems.schedule} hint="Five cron fields: minute, hour, day, month, weekday." autocomplete="off" />
        <TextField id="job-directory" label="Folder" value={draft.directory} onValue={set('directory')} error={problems.directory} hint="A folder inside the account's home; empty for the whole home." autocomplete="off" />
        <TextField
          id="job-keep"
          label="Runs to keep"
          inputMode="numeric"
          value={draft.retentionCount}
          onValue={set('retentionCount')}
          error={problems.retentionCount}
          hint="0 keeps every run. Runs of the 1st and 15th are always kept."
          autocomplete="off"
        />
        <Switch label="Include databases" checked={draft.dbInclude} onChange={(checked) => set('dbInclude')(checked)} />
        <FormActions onCancel={onClose} submit="Save job" busy={busy} />
      </Form>
    </Modal>
  );
}

function restoreAddress(fileName: string, destinationId: string): string {
  return `/admin/backups/restore/?${new URLSearchParams({ file: fileName, destinationId }).toString()}`;
}

function ArchivesCard({ destinations }: { destinations: BackupDestination[] }) {
  const sftp = destinations.filter((d) => d.kind === 'sftp');
  const [destinationId, setDestinationId] = useState(sftp[0]?.id ?? '');
  const archives = useLoad<RemoteArchive[]>(remoteArchivesPath(destinationId));
  // The outcome of an earlier deletion stays until the next one's is known.
  const { message: outcome, setMessage: setOutcome, run, isRunning } = useAction<Outcome>({ keepsMessage: true });

  const remove = async (archive: RemoteArchive) => {
    const sure = await confirmAction({
      title: `Delete ${archive.fileName}?`,
      message: 'The archive and its metadata are removed from the destination. This cannot be undone.',
      confirmLabel: 'Delete archive',
      danger: true,
    });
    if (!sure) return;
    await run(
      async () => {
        const answer = await deleteRemoteArchive(archive.fileName, destinationId);
        setOutcome({ tone: 'success', title: answer.message });
        await archives.reload();
      },
      { key: archive.fileName, failed: failedOutcome('The archive was not deleted') },
    );
  };

  const columns: Column<RemoteArchive>[] = [
    { key: 'file', header: 'Archive', render: (row) => <><span class="backups-mono">{row.fileName}</span>{!row.encrypted && <> <Badge tone="danger">Unsealed: not restorable</Badge></>}</>, text: (row) => row.fileName },
    { key: 'account', header: 'Account', render: (row) => row.username, text: (row) => row.username },
    { key: 'job', header: 'Job', render: (row) => row.jobName, text: (row) => row.jobName },
    { key: 'time', header: 'Made', render: (row) => <Time value={row.timestamp} /> },
    { key: 'size', header: 'Size', className: 'col-number', render: (row) => sizeText(row.size) },
    {
      key: 'actions',
      header: 'Actions',
      className: 'col-actions',
      render: (row) => (
        <div class="row-actions">
          <Link class="btn btn-secondary btn-small" href={restoreAddress(row.fileName, destinationId)} aria-label={`Restore ${row.fileName}`}>
            Restore
          </Link>
          <Button variant="danger" class="btn-small" aria-label={`Delete ${row.fileName}`} busy={isRunning(row.fileName)} onClick={() => void remove(row)}>
            Delete
          </Button>
        </div>
      ),
    },
  ];

  return (
    <Card
      title="Archives"
      id="backup-archives"
      actions={
        <>
          <Link class="btn btn-secondary" href="/admin/backups/restore/">
            Restore a whole run
          </Link>
          <Button variant="secondary" onClick={() => void archives.reload()}>
            Refresh
          </Button>
        </>
      }
    >
      {sftp.length > 1 && (
        <SelectField id="archives-destination" label="Destination" inputClass="backups-picker" value={destinationId} onValue={setDestinationId} options={destinationOptions(sftp)} />
      )}
      <OutcomeToast outcome={outcome} />
      {sftp.length === 0 ? (
        <p>Archives are listed once an SFTP destination exists.</p>
      ) : (
        <Loaded loader={archives} loadingLabel="Loading archives…" failedTitle="The archives could not be listed">
          {(rows) => (
            <DataTable
              caption="Backup archives"
              rows={[...rows].sort((a, b) => (a.fileName < b.fileName ? 1 : -1))}
              columns={columns}
              rowKey={(row) => row.fileName}
              emptyTitle="No archives yet"
              emptyText="Run a backup job to make the first one."
              searchLabel="Search archives"
            />
          )}
        </Loaded>
      )}
    </Card>
  );
}

export function BackupsScreen() {
  const destinations = useLoad<BackupDestination[]>(BACKUP_DESTINATIONS_PATH);
  const jobs = useLoad<BackupJob[]>(BACKUP_JOBS_PATH);
  const logs = useLoad<BackupLog[]>(BACKUP_LOGS_PATH);
  const accounts = useLoad<HostingAccount[]>(ACCOUNTS_PATH);
  const [editingDestination, setEditingDestination] = useState<BackupDestination | 'new' | null>(null);
  const [editingJob, setEditingJob] = useState<BackupJob | 'new' | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const { isWorking, act } = useOutcomeActions(setOutcome);
  // Set when a run was started here, so that the list is read until its row shows up.
  const [awaitingRun, setAwaitingRun] = useState(false);

  const running = logs.state.status === 'ready' && logs.state.data.some((entry) => entry.status === 'running');
  useEffect(() => {
    if (!running && !awaitingRun) return undefined;
    const timer = window.setInterval(() => {
      void logs.reload();
      setAwaitingRun(false);
    }, LOG_POLL_MS);
    return () => window.clearInterval(timer);
  }, [running, awaitingRun]);
  // A run that ended has stamped its job.
  const wasRunning = useRef(false);
  useEffect(() => {
    if (wasRunning.current && !running) void jobs.reload();
    wasRunning.current = running;
  }, [running]);

  const done = (message: string, reload: () => Promise<void>) => {
    setEditingDestination(null);
    setEditingJob(null);
    setOutcome({ tone: 'success', title: message });
    void reload();
  };


  const removeDestination = async (d: BackupDestination) => {
    const sure = await confirmAction({
      title: `Delete the destination ${d.name}?`,
      message: 'The panel forgets this destination. Archives already stored there are not touched.',
      confirmLabel: 'Delete destination',
      danger: true,
    });
    if (!sure) return;
    await act(`dest-${d.id}`, `The destination ${d.name} was not deleted`, async () => {
      const answer = await deleteBackupDestination(d.id);
      await destinations.reload();
      return answer.message;
    });
  };

  const removeJob = async (job: BackupJob) => {
    const sure = await confirmAction({
      title: `Delete the backup job ${job.name}?`,
      message: 'The job and its run history are removed. Archives already uploaded stay on the destination.',
      confirmLabel: 'Delete job',
      danger: true,
    });
    if (!sure) return;
    await act(`job-${job.id}`, `The backup job ${job.name} was not deleted`, async () => {
      const answer = await deleteBackupJob(job.id);
      await Promise.all([jobs.reload(), logs.reload()]);
      return answer.message;
    });
  };

  const run = (job: BackupJob) =>
    act(`run-${job.id}`, `The backup job ${job.name} was not started`, async () => {
      const answer = await runBackupJob(job.id);
      setAwaitingRun(true);
      await logs.reload();
      return answer.message;
    });

  const accountName = (id: string) => {
    if (id === 'all') return 'All active accounts';
    const found = accounts.state.status === 'ready' ? accounts.state.data.find((a) => a.id === id) : undefined;
    return found ? found.username : id;
  };

  const destinationColumns: Column<BackupDestination>[] = [
    { key: 'name', header: 'Name', render: (row) => <strong>{row.name}</strong>, text: (row) => row.name },
    { key: 'kind', header: 'Kind', render: (row) => (row.kind === 'local' ? 'Local folder' : 'SFTP') },
    {
      key: 'where',
      header: 'Where',
      render: (row) => <span class="backups-mono">{row.kind === 'local' ? row.remotePath : `${row.username}@${row.host}:${row.port}${row.remotePath}`}</span>,
      text: (row) => `${row.host} ${row.remotePath}`,
    },
    { key: 'key', header: 'Server key', render: (row) => (row.kind === 'local' ? '—' : <span class="backups-mono">{row.hostKey || 'Not pinned'}</span>) },
    {
      key: 'actions',
      header: 'Actions',
      className: 'col-actions',
      render: (row) => (
        <div class="row-actions">
          <Button variant="secondary" class="btn-small" aria-label={`Edit ${row.name}`} onClick={() => setEditingDestination(row)}>
            Edit
          </Button>
          <Button variant="danger" class="btn-small" aria-label={`Delete ${row.name}`} busy={isWorking(`dest-${row.id}`)} onClick={() => void removeDestination(row)}>
            Delete
          </Button>
        </div>
      ),
    },
  ];

  const jobColumns: Column<BackupJob>[] = [
    { key: 'name', header: 'Name', render: (row) => <strong>{row.name}</strong>, text: (row) => row.name },
    { key: 'account', header: 'Account', render: (row) => accountName(row.accountId), text: (row) => accountName(row.accountId) },
    { key: 'destination', header: 'Destination', render: (row) => row.destinationName || 'The oldest SFTP destination' },
    { key: 'schedule', header: 'Schedule', render: (row) => <span class="backups-mono">{row.schedule}</span> },
    { key: 'keep', header: 'Runs kept', className: 'col-number', render: (row) => (row.retentionCount > 0 ? String(row.retentionCount) : 'All') },
    { key: 'last', header: 'Last run', render: (row) => <Time value={row.nextRun ?? undefined} /> },
    {
      key: 'actions',
      header: 'Actions',
      className: 'col-actions',
      render: (row) => (
        <div class="row-actions">
          <Button class="btn-small" aria-label={`Run ${row.name} now`} busy={isWorking(`run-${row.id}`)} onClick={() => void run(row)}>
            Run now
          </Button>
          <Button variant="secondary" class="btn-small" aria-label={`Edit ${row.name}`} onClick={() => setEditingJob(row)}>
            Edit
          </Button>
          <Button variant="danger" class="btn-small" aria-label={`Delete ${row.name}`} busy={isWorking(`job-${row.id}`)} onClick={() => void removeJob(row)}>
            Delete
          </Button>
        </div>
      ),
    },
  ];

  const logColumns: Column<BackupLog>[] = [
    { key: 'time', header: 'Started', render: (row) => <Time value={row.timestamp ?? undefined} /> },
    { key: 'job', header: 'Job', render: (row) => row.jobName, text: (row) => row.jobName },
    { key: 'status', header: 'Status', render: (row) => <RunStatusBadge status={row.status} />, text: (row) => row.status },
    { key: 'size', header: 'Uploaded', className: 'col-number', render: (row) => sizeText(row.sizeBytes) },
    { key: 'message', header: 'Message', render: (row) => <span class="backups-message">{row.logMessage}</span>, text: (row) => row.logMessage },
  ];

  const destinationList = destinations.state.status === 'ready' ? destinations.state.data : [];
  const accountList = accounts.state.status === 'ready' ? accounts.state.data : [];

  return (
    <>
      <PageHeader
        title="Remote backups"
        description="Encrypted archives of hosting accounts, uploaded on a schedule to SFTP servers."
        actions={
          <>
            <Button variant="secondary" onClick={() => setEditingDestination('new')}>
              New destination
            </Button>
            <Button onClick={() => setEditingJob('new')} disabled={destinations.state.status !== 'ready'}>
              New backup job
            </Button>
          </>
        }
      />
      <OutcomeToast outcome={outcome} />
      <Card title="Destinations" id="backup-destinations">
        <LoadedTable
          loader={destinations}
          loadingLabel="Loading destinations…"
          failedTitle="The destinations could not be loaded"
          caption="Backup destinations"
          columns={destinationColumns}
          rowKey={(row) => row.id}
          emptyTitle="No destinations yet"
          emptyText="Add an SFTP server for backups to go to."
          searchLabel="Search destinations"
        />
      </Card>
      <Card title="Backup jobs" id="backup-jobs">
        <LoadedTable
          loader={jobs}
          loadingLabel="Loading backup jobs…"
          failedTitle="The backup jobs could not be loaded"
          caption="Backup jobs"
          columns={jobColumns}
          rowKey={(row) => row.id}
          emptyTitle="No backup jobs yet"
          emptyText="Create a job to back up one account or all of them on a schedule."
          searchLabel="Search backup jobs"
        />
      </Card>
      <Card title="Runs" id="backup-runs" actions={<Button variant="secondary" onClick={() => void logs.reload()}>Refresh</Button>}>
        <LoadedTable
          loader={logs}
          loadingLabel="Loading runs…"
          failedTitle="The runs could not be loaded"
          caption="Backup runs"
          columns={logColumns}
          rowKey={(row) => row.id}
          emptyTitle="No runs yet"
          emptyText="Runs appear here when a job starts."
          searchLabel="Search runs"
        />
      </Card>
      {destinations.state.status === 'ready' && <ArchivesCard key={destinationList.map((d) => d.id).join()} destinations={destinationList} />}
      {editingDestination && (
        <DestinationDialog
          destination={editingDestination === 'new' ? null : editingDestination}
          onClose={() => setEditingDestination(null)}
          onSaved={(message) => done(message, destinations.reload)}
        />
      )}
      {editingJob && (
        <JobDialog
          job={editingJob === 'new' ? null : editingJob}
          accounts={accountList}
          destinations={destinationList}
          onClose={() => setEditingJob(null)}
          onSaved={(message) => done(message, jobs.reload)}
        />
      )}
    </>
  );
}
