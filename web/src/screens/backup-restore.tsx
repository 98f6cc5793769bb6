// Restores from the remote backup archives: one account from one archive (the whole account, or
// chosen sites' files, databases, database users, DNS records and crontab), or every account of
// one backup run; each followed in its restoration log until it ends.
import { useState } from 'preact/hooks';
import {
  BACKUP_DESTINATIONS_PATH,
  backupMetadataPath,
  restorationLog,
  startRestore,
  startRestoreAll,
  type BackupDestination,
  type BackupMetadata,
} from '../api';
import { Link, navigate, usePath, useSearch } from '../router';
import { useAction } from '../ui/action';
import { Card, PageHeader } from '../ui/components';
import { Field, Form, SubmitButton, Switch, TextField } from '../ui/forms';
import { Loaded, useLoad } from '../ui/load';
import { ChoiceGroup, RestoreProgress } from '../ui/restores';
import './backup-restore.css';

function namesOf<T>(list: T[] | null | undefined, pick: (item: T) => string | undefined): string[] {
  const names = (list ?? []).map(pick).filter((name): name is string => typeof name === 'string' && name !== '');
  return [...new Set(names)];
}

// The restore of one account from one archive, with the choices its metadata offers.
function ArchiveRestore({ file, destinationId, onStarted }: { file: string; destinationId: string; onStarted: (id: string) => void }) {
  const metadata = useLoad<BackupMetadata>(backupMetadataPath(file, destinationId));
  const [full, setFull] = useState(false);
  const [domains, setDomains] = useState<string[]>([]);
  const [databases, setDatabases] = useState<string[]>([]);
  const [dbUsers, setDbUsers] = useState<string[]>([]);
  const [dns, setDns] = useState(false);
  const [cron, setCron] = useState(false);
  const { busy, message: error, run } = useAction();

  return (
    <Card title={`Restore from ${file}`} id="restore-archive">
      <Loaded loader={metadata} loadingLabel="Reading the archive's metadata…" failedTitle="The archive's metadata could not be read">
        {(meta) => {
          const username = meta.account?.username ?? '';
          const submit = () =>
            run(async () => {
              const started = await startRestore({
                destinationId,
                username,
                fileName: file,
                fullRestore: full,
                selectedDomains: full ? [] : domains,
                selectedDatabases: full ? [] : databases,
                selectedDbUsers: full ? [] : dbUsers,
                restoreDns: !full && dns,
                restoreCron: !full && cron,
              });
              onStarted(started.id);
            });
          return (
            <Form onSubmit={submit} error={error}>
              <p>
                Account <strong>{username || '(unnamed)'}</strong>
                {meta.account?.domain ? ` · ${meta.account.domain}` : ''}. When the account does not exist, it is recreated whole.
              </p>
              <Switch label="Recreate the whole account (everything of it is replaced)" checked={full} onChange={setFull} />
              {!full && (
                <>
                  <ChoiceGroup legend="Site files" names={['public_html', ...namesOf(meta.domains, (d) => d.name)]} chosen={domains} onChange={setDomains} />
                  <ChoiceGroup legend="Databases" names={namesOf(meta.databases, (d) => d.name)} chosen={databases} onChange={setDatabases} />
                  <ChoiceGroup legend="Database users" names={namesOf(meta.dbUsers, (u) => u.username)} chosen={dbUsers} onChange={setDbUsers} />
                  <fieldset class="restore-choices">
                    <legend>Other parts</legend>
                    <Switch label="DNS records" checked={dns} onChange={setDns} />
                    <Switch label="Crontab" checked={cron} onChange={setCron} />
                  </fieldset>
                </>
              )}
              <SubmitButton busy={busy} variant={full ? 'danger' : 'primary'} disabled={!username}>
                Start restore
              </SubmitButton>
            </Form>
          );
        }}
      </Loaded>
    </Card>
  );
}

// Every account of one day's (or one run's) archives, recreated one after another.
function RunRestore({ destinations, onStarted }: { destinations: BackupDestination[]; onStarted: (id: string) => void }) {
  const sftp = destinations.filter((d) => d.kind === 'sftp');
  const [destinationId, setDestinationId] = useState(sftp[0]?.id ?? '');
  const [date, setDate] = useState('');
  const [time, setTime] = useState('');
  const { busy, message: error, setMessage: setError, run } = useAction();
  const [dateError, setDateError] = useState('');

  const submit = async () => {
    setError(null);
    setDateError(/^\d{4}-\d{2}-\d{2}$/.test(date) ? '' : 'Enter the day as YYYY-MM-DD.');
    if (!/^\d{4}-\d{2}-\d{2}$/.test(date)) return;
    await run(async () => {
      const started = await startRestoreAll(destinationId, date, time.trim());
      onStarted(started.id);
    });
  };

  return (
    <Card title="Restore all accounts of a run" id="restore-run">
      <p>Every archive of the day (or of one run of it) is restored in turn; existing accounts of those names are replaced.</p>
      <Form onSubmit={submit} error={error}>
        <div class="restore-row">
          {sftp.length > 1 && (
            <Field id="restore-run-destination" label="Destination">
              <select id="restore-run-destination" class="input" value={destinationId} onChange={(event) => setDestinationId((event.target as HTMLSelectElement).value)}>
                {sftp.map((d) => (
                  <option key={d.id} value={d.id}>
                    {d.name}
                  </option>
                ))}
              </select>
            </Field>
          )}
          <TextField id="restore-run-date" label="Day" value={date} onValue={setDate} error={dateError} hint="YYYY-MM-DD, such as 2025-03-01." />
          <TextField id="restore-run-time" label="Run time (optional)" value={time} onValue={setTime} hint="The run's folder, such as 02-00-00." />
        </div>
        <SubmitButton busy={busy} variant="danger" disabled={sftp.length === 0}>
          Restore all accounts
        </SubmitButton>
      </Form>
    </Card>
  );
}

export function BackupRestoreScreen() {
  const path = usePath();
  const query = new URLSearchParams(useSearch());
  const file = query.get('file') ?? '';
  const destinationId = query.get('destinationId') ?? '';
  const restoreId = query.get('restore') ?? '';
  const destinations = useLoad<BackupDestination[]>(BACKUP_DESTINATIONS_PATH);

  // The restore's id goes into the address, so the log can be opened again.
  const follow = (id: string) => {
    const next = new URLSearchParams(query);
    next.set('restore', id);
    navigate(`${path}?${next.toString()}`);
  };

  return (
    <>
      <PageHeader
        title="Restore from backup"
        description="Bring accounts back from the encrypted archives on a backup destination."
        actions={<Link class="btn btn-secondary" href="/admin/backups/">Back to remote backups</Link>}
      />
      {restoreId && <RestoreProgress key={restoreId} id={restoreId} read={restorationLog} />}
      {file && !restoreId && <ArchiveRestore file={file} destinationId={destinationId} onStarted={follow} />}
      {!file && !restoreId && (
        <Loaded loader={destinations} loadingLabel="Loading destinations…" failedTitle="The destinations could not be loaded">
          {(rows) => <RunRestore destinations={rows} onStarted={follow} />}
        </Loaded>
      )}
      {!file && !restoreId && <p>To restore a single account, choose Restore beside its archive on the remote backups page.</p>}
    </>
  );
}
