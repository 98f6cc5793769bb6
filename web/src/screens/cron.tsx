import { useEffect, useState } from 'preact/hooks';
import {
  ACCOUNTS_PATH,
  addCronJob,
  ApiError,
  cronPath,
  deleteCronJob,
  describeError,
  type CronJobs,
  type HostingAccount,
} from '../api';
import { Link } from '../router';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Card, Notice, PageHeader } from '../ui/components';
import { confirmAction } from '../ui/dialogs';
import { describedBy, Field, Form, FormActions, hasProblems, TextField } from '../ui/forms';
import { Loaded, useLoad } from '../ui/load';
import { Modal } from '../ui/modal';
import { DataTable, type Column } from '../ui/table';
import {
  CRON_FIELD_KEYS,
  CRON_FIELD_RULES,
  CRON_PRESETS,
  cronCommandProblem,
  cronFieldProblem,
  fieldsOf,
  lineOf,
  parseCronLine,
  presetOf,
  scheduleOf,
  type CronFieldKey,
  type CronFields,
  type ParsedCronLine,
} from './cron-line';
import { type Outcome, OutcomeToast } from './hosting';
import './cron.css';

type CronDraft = CronFields & { command: string };
type CronProblems = Partial<Record<keyof CronDraft | 'form', string>>;

const CUSTOM_SCHEDULE = 'custom';
// The page's own putting back of a lost job runs beside the rows' deletions, under this key.
const RESTORE_KEY = 'restore';
const PRESET_HINT = 'Fills in the fields below; change any field for another schedule.';

function draftOf(job: ParsedCronLine | null): CronDraft {
  return job ? { ...job.fields, command: job.command } : { ...fieldsOf('0 * * * *'), command: '' };
}

function checkDraft(draft: CronDraft): CronProblems {
  const problems: CronProblems = {};
  for (const key of CRON_FIELD_KEYS) {
    problems[key] = cronFieldProblem(key, draft[key]) || undefined;
  }
  problems.command = cronCommandProblem(draft.command) || undefined;
  return problems;
}

// The panel's refusals name the schedule and the command together, so they stay on the form;
// a lost connection is said as such.
function placeRefusal(failure: unknown): CronProblems {
  if (failure instanceof ApiError && failure.status !== 0) {
    const message = failure.message;
    if (/command/i.test(message) && !/schedule/i.test(message)) {
      return { command: message };
    }
    return { form: message };
  }
  return { form: describeError(failure) };
}

function ScheduleFields({ draft, problems, onField }: { draft: CronDraft; problems: CronProblems; onField: (key: CronFieldKey) => (value: string) => void }) {
  const preset = presetOf(scheduleOf(draft));
  const choose = (value: string) => {
    const chosen = CRON_PRESETS.find((item) => item.schedule === value);
    if (chosen) {
      const fields = fieldsOf(chosen.schedule);
      for (const key of CRON_FIELD_KEYS) {
        onField(key)(fields[key]);
      }
    }
  };
  return (
    <fieldset class="cron-schedule">
      <legend>Schedule</legend>
      <Field id="cron-preset" label="Common settings" hint={PRESET_HINT}>
        <select
          id="cron-preset"
          class="input"
          value={preset?.schedule ?? CUSTOM_SCHEDULE}
          aria-describedby={describedBy('cron-preset', undefined, PRESET_HINT)}
          onChange={(event) => choose((event.target as HTMLSelectElement).value)}
        >
          <option value={CUSTOM_SCHEDULE}>Custom (the fields below)</option>
          {CRON_PRESETS.map((item) => (
            <option key={item.schedule} value={item.schedule}>
              {item.label} ({item.schedule})
            </option>
          ))}
        </select>
      </Field>
      <div class="cron-fields">
        {CRON_FIELD_KEYS.map((key) => (
          <TextField
            key={key}
            id={`cron-${key}`}
            label={CRON_FIELD_RULES[key].label}
            value={draft[key]}
            onValue={onField(key)}
            error={problems[key]}
            hint={CRON_FIELD_RULES[key].hint}
            inputClass="mono"
            autocomplete="off"
            autocapitalize="none"
            spellcheck={false}
          />
        ))}
      </div>
      <p class="field-hint">* means every value, */n every n-th, a,b a list and a-b a range.</p>
    </fieldset>
  );
}

interface JobDialogProps {
  path: string;
  // The job being changed; null for a new one.
  job: ParsedCronLine | null;
  // How many lines of the crontab equal the job's: changing it replaces them all.
  copies: number;
  onClose: () => void;
  onSaved: (outcome: Outcome) => void;
  // The old line was deleted and its replacement refused.
  onLost: (job: ParsedCronLine) => void;
  onRestore: (job: ParsedCronLine, copies: number) => Promise<string>;
}

function JobDialog({ path, job, copies, onClose, onSaved, onLost, onRestore }: JobDialogProps) {
  const [draft, setDraft] = useState<CronDraft>(() => draftOf(job));
  const saving = useAction<CronProblems>();
  const problems = saving.message ?? {};
  const setProblems = saving.setMessage;
  // Set once the old line is gone: from then on saving creates the job afresh.
  const [lost, setLost] = useState(false);
  const restoring = useAction();
  const line = lineOf(draft, draft.command);

  const set = (key: keyof CronDraft) => (value: string) => {
    setDraft((current) => ({ ...current, [key]: value }));
    setProblems((current) => ({ ...current, [key]: undefined, form: undefined }));
  };

  const create = () => addCronJob(path, scheduleOf(draft), draft.command);

  const save = async () => {
    const found = checkDraft(draft);
    setProblems(found);
    if (hasProblems(found)) {
      return;
    }
    await saving.run(
      async () => {
        if (!job || lost) {
          await create();
          onSaved({ tone: 'success', title: job ? 'Cron job updated' : 'Cron job added', text: line });
          return undefined;
        }
        if (line === lineOf(job.fields, job.command)) {
          onSaved({ tone: 'success', title: 'Nothing to change', text: line });
          return undefined;
        }
        // Changing a job is deleting its line and adding the new one.
        try {
          await deleteCronJob(path, job.line);
        } catch (failure) {
          const gone = failure instanceof ApiError && failure.status === 404;
          return { form: gone ? 'This job is no longer in the crontab: it was changed or deleted elsewhere. Close this window to see the current jobs.' : describeError(failure) };
        }
        try {
          await create();
        } catch (failure) {
          setLost(true);
          onLost(job);
          return placeRefusal(failure);
        }
        onSaved({ tone: 'success', title: 'Cron job updated', text: line });
        return undefined;
      },
      { failed: placeRefusal },
    );
  };

  const restore = () =>
    restoring.run(async () => {
      if (!job) {
        return;
      }
      const problem = await onRestore(job, copies);
      if (problem) {
        setProblems({ form: `The old job could not be put back: ${problem}` });
      }
    });

  return (
    <Modal title={job ? 'Edit cron job' : 'New cron job'} description="Runs as the account's system user, in its home folder." onClose={onClose} wide>
      {lost && job && (
        <Notice
          tone="warning"
          title="The old job was deleted, but the changed job was not saved"
          actions={
            <Button variant="secondary" class="btn-small" busy={restoring.busy} onClick={() => void restore()}>
              Put the old job back
            </Button>
          }
        >
          <p>Correct the job below and save it, or put the old line back as it was:</p>
          <code class="cron-line">{job.line}</code>
        </Notice>
      )}
      {job && !lost && copies > 1 && (
        <Notice tone="info">The crontab holds this line {copies} times; saving replaces every copy with one changed line.</Notice>
      )}
      <Form onSubmit={save} error={problems.form}>
        <ScheduleFields draft={draft} problems={problems} onField={set} />
        <TextField
          id="cron-command"
          label="Command"
          value={draft.command}
          onValue={set('command')}
          error={problems.command}
          hint="One line, such as /usr/bin/php /home/user/public_html/cron.php. In crontab a % sign starts the command's input: write \% for a % in the command."
          inputClass="mono"
          autocomplete="off"
          autocapitalize="none"
          spellcheck={false}
        />
        <div class="cron-preview">
          <span class="cron-preview-label" id="cron-preview-label">
            Crontab line
          </span>
          <code class="cron-line" aria-labelledby="cron-preview-label">
            {line}
          </code>
        </div>
        <FormActions onCancel={onClose} cancelLabel={lost ? 'Close' : 'Cancel'} submit={job && !lost ? 'Save changes' : 'Add cron job'} busy={saving.busy} />
      </Form>
    </Modal>
  );
}

interface CronRow {
  key: string;
  line: string;
  parsed: ParsedCronLine | null;
}

function rowsOf(jobs: string[]): CronRow[] {
  return jobs.map((line, index) => ({ key: `${index}:${line}`, line, parsed: parseCronLine(line) }));
}

// What a line that is not a five-field job is: an "@reboot"-style job or a VARIABLE=value setting.
function otherLine(line: string): { schedule: string; note: string; rest: string } {
  const special = /^(@\S+)\s*(.*)$/.exec(line);
  if (special) {
    return { schedule: special[1], note: 'Special schedule', rest: special[2] };
  }
  if (/^[A-Za-z_][A-Za-z0-9_]*\s*=/.test(line)) {
    return { schedule: '', note: 'Environment setting', rest: line };
  }
  return { schedule: '', note: 'Not a five-field schedule', rest: line };
}

function ScheduleCell({ row }: { row: CronRow }) {
  const schedule = row.parsed ? scheduleOf(row.parsed.fields) : otherLine(row.line).schedule;
  const note = row.parsed ? presetOf(schedule)?.label : otherLine(row.line).note;
  return (
    <div class="cell-stack">
      {schedule && <code class="cron-line">{schedule}</code>}
      {note && <span class="subtle">{note}</span>}
    </div>
  );
}

// The jobs of one account's crontab, with adding, changing and deleting.
function CronJobsCard({ path }: { path: string }) {
  const crontab = useLoad<CronJobs>(path);
  // null: closed; 'new': adding; a job: changing it.
  const [editing, setEditing] = useState<ParsedCronLine | 'new' | null>(null);
  const [editingCopies, setEditingCopies] = useState(1);
  const { message: outcome, setMessage: setOutcome, run, running, isRunning } = useAction<Outcome>();
  // A job whose lines were deleted for a change that was then refused.
  const [lostJob, setLostJob] = useState<{ job: ParsedCronLine; copies: number } | null>(null);
  // The row being deleted, by its key; '' when none.
  const deleting = running.find((key) => key !== RESTORE_KEY) ?? '';

  const saved = (next: Outcome) => {
    setEditing(null);
    setLostJob(null);
    setOutcome(next);
    void crontab.reload();
  };

  const lost = (job: ParsedCronLine) => {
    setLostJob({ job, copies: editingCopies });
    void crontab.reload();
  };

  // Adds the old line again, as many times as it was there; answers the reason when that fails.
  const restore = async (job: ParsedCronLine, copies: number): Promise<string> => {
    try {
      for (let copy = 0; copy < copies; copy += 1) {
        await addCronJob(path, scheduleOf(job.fields), job.command);
      }
    } catch (failure) {
      return describeError(failure);
    }
    saved({ tone: 'success', title: 'The old job was put back', text: job.line });
    return '';
  };

  const restoreFromPage = (job: ParsedCronLine, copies: number) => {
    const notPutBack = (text: string): Outcome => ({ tone: 'error', title: 'The old job could not be put back', text });
    return run(
      async () => {
        const problem = await restore(job, copies);
        return problem ? notPutBack(problem) : undefined;
      },
      { key: RESTORE_KEY, keepsMessage: true, failed: (failure) => notPutBack(describeError(failure)) },
    );
  };

  const remove = async (row: CronRow, copies: number) => {
    const sure = await confirmAction({
      title: 'Delete this cron job?',
      message:
        copies > 1
          ? `The line appears ${copies} times in the crontab; every copy is deleted: ${row.line}`
          : `The job stops running and its line is removed from the crontab: ${row.line}`,
      confirmLabel: 'Delete cron job',
      danger: true,
    });
    if (!sure) {
      return;
    }
    // A job deleted elsewhere is read again with the button still busy, so the failure is
    // handled inside.
    await run(
      async () => {
        try {
          const answer = await deleteCronJob(path, row.line);
          setOutcome({ tone: 'success', title: answer.message || 'Cron job deleted', text: row.line });
          await crontab.reload();
        } catch (failure) {
          setOutcome({ tone: 'error', title: 'The cron job was not deleted', text: describeError(failure) });
          if (failure instanceof ApiError && failure.status === 404) {
            await crontab.reload();
          }
        }
      },
      { key: row.key, failed: () => undefined },
    );
  };

  const copiesOf = (line: string, rows: CronRow[]) => rows.filter((other) => other.line === line).length;

  const edit = (row: CronRow, rows: CronRow[]) => {
    setEditingCopies(copiesOf(row.line, rows));
    setEditing(row.parsed);
  };

  const columnsFor = (rows: CronRow[]): Column<CronRow>[] => [
    { key: 'schedule', header: 'Schedule', className: 'col-cron-schedule', render: (row) => <ScheduleCell row={row} />, text: (row) => row.line },
    {
      key: 'command',
      header: 'Command',
      className: 'col-cron-command',
      render: (row) => <code class="cron-line">{row.parsed ? row.parsed.command : otherLine(row.line).rest}</code>,
    },
    {
      key: 'actions',
      header: 'Actions',
      className: 'col-cron-actions',
      render: (row) => (
        <div class="row-actions">
          {row.parsed && (
            <Button variant="secondary" class="btn-small" aria-label={`Edit cron job ${row.line}`} disabled={deleting !== ''} onClick={() => edit(row, rows)}>
              Edit
            </Button>
          )}
          <Button
            variant="danger"
            class="btn-small"
            aria-label={`Delete cron job ${row.line}`}
            busy={deleting === row.key}
            disabled={deleting !== '' && deleting !== row.key}
            onClick={() => void remove(row, copiesOf(row.line, rows))}
          >
            Delete
          </Button>
        </div>
      ),
    },
  ];

  return (
    <>
      <OutcomeToast outcome={outcome} />
      {lostJob && !editing && (
        <div class="outcome">
          <Notice
            tone="warning"
            title="A changed cron job was not saved"
            actions={
              <>
                <Button variant="secondary" class="btn-small" busy={isRunning(RESTORE_KEY)} onClick={() => void restoreFromPage(lostJob.job, lostJob.copies)}>
                  Put the old job back
                </Button>
                <Button variant="ghost" class="btn-small" onClick={() => setLostJob(null)}>
                  Dismiss
                </Button>
              </>
            }
          >
            <p>Its old line was deleted before the new one was refused. The old line was:</p>
            <code class="cron-line">{lostJob.job.line}</code>
          </Notice>
        </div>
      )}
      <Card title="Scheduled jobs" id="cron-jobs" actions={<Button onClick={() => setEditing('new')}>New cron job</Button>}>
        <Loaded loader={crontab} loadingLabel="Loading cron jobs…" failedTitle="The cron jobs could not be loaded">
          {(answer) => {
            const rows = rowsOf(Array.isArray(answer.jobs) ? answer.jobs : []);
            return (
              <>
                <p class="cron-owner">
                  Crontab of the system user <strong>{answer.username}</strong>
                </p>
                <DataTable
                  caption="Cron jobs"
                  rows={rows}
                  columns={columnsFor(rows)}
                  rowKey={(row) => row.key}
                  emptyTitle="No cron jobs yet"
                  emptyText="Add one with New cron job."
                  searchLabel="Search cron jobs"
                />
              </>
            );
          }}
        </Loaded>
      </Card>
      {editing && (
        <JobDialog
          path={path}
          job={editing === 'new' ? null : editing}
          copies={editingCopies}
          onClose={() => setEditing(null)}
          onSaved={saved}
          onLost={lost}
          onRestore={restore}
        />
      )}
    </>
  );
}

const PAGE_DESCRIPTION = "Commands that run on a schedule as the account's system user, from its crontab.";

export function ClientCronScreen() {
  return (
    <>
      <PageHeader title="Cron jobs" description={PAGE_DESCRIPTION} />
      <CronJobsCard path={cronPath()} />
    </>
  );
}

// The chosen account stays in the address, so a reload shows the same crontab.
function accountInAddress(): string {
  return new URLSearchParams(window.location.search).get('account') ?? '';
}

function keepAccountInAddress(id: string): void {
  const url = new URL(window.location.href);
  url.searchParams.set('account', id);
  window.history.replaceState(null, '', url.pathname + url.search + url.hash);
}

function AccountPicker({ accounts, value, onValue }: { accounts: HostingAccount[]; value: string; onValue: (id: string) => void }) {
  return (
    <Field id="cron-account" label="Hosting account">
      <select id="cron-account" class="input cron-account" value={value} onChange={(event) => onValue((event.target as HTMLSelectElement).value)}>
        {accounts.map((account) => (
          <option key={account.id} value={account.id}>
            {account.username}
            {account.domain ? ` (${account.domain})` : ''}
            {account.status === 'suspended' ? ' — suspended' : ''}
          </option>
        ))}
      </select>
    </Field>
  );
}

function AdminCronJobs({ accounts }: { accounts: HostingAccount[] }) {
  const [chosen, setChosen] = useState(accountInAddress);
  const accountId = accounts.some((account) => account.id === chosen) ? chosen : accounts[0].id;

  useEffect(() => {
    keepAccountInAddress(accountId);
  }, [accountId]);

  const path = cronPath(accountId);
  return (
    <>
      <div class="cron-picker">
        <Card>
          <AccountPicker accounts={accounts} value={accountId} onValue={setChosen} />
        </Card>
      </div>
      {/* Keyed by the account: another account's crontab starts with a clean slate. */}
      <CronJobsCard key={path} path={path} />
    </>
  );
}

export function AdminCronScreen() {
  const accounts = useLoad<HostingAccount[]>(ACCOUNTS_PATH);
  return (
    <>
      <PageHeader title="Cron jobs" description={PAGE_DESCRIPTION} />
      <Loaded loader={accounts} loadingLabel="Loading accounts…" failedTitle="The accounts could not be loaded">
        {(rows) =>
          rows.length === 0 ? (
            <Notice tone="info" title="No hosting accounts yet">
              Cron jobs belong to a hosting account. <Link href="/admin/accounts/">Create an account</Link> first.
            </Notice>
          ) : (
            <AdminCronJobs accounts={rows} />
          )
        }
      </Loaded>
    </>
  );
}
