import { useState } from 'preact/hooks';
import {
  ACCOUNTS_PATH,
  ApiError,
  changeAccountPassword,
  createAccount,
  deleteAccount,
  describeError,
  impersonateAccount,
  PACKAGES_PATH,
  recalculateUsage,
  setAccountSuspended,
  type HostingAccount,
  type HostingPackage,
} from '../api';
import { Link } from '../router';
import { forgetMe } from '../session';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Card, LoadingBlock, Notice, PageHeader } from '../ui/components';
import { confirmAction } from '../ui/dialogs';
import { describedBy, Field, Form, FormActions, hasProblems, TextField } from '../ui/forms';
import { Loaded, useLoad } from '../ui/load';
import { Modal } from '../ui/modal';
import { NewPasswordField, passwordProblem } from '../ui/password';
import { DataTable, type Column } from '../ui/table';
import { UsageBar } from '../ui/usage';
import { Day, failedOutcome, type Outcome, OutcomeToast, StatusBadge } from './hosting';
import { priceText } from './packages';

// ---- New account ----

interface AccountDraft {
  domain: string;
  email: string;
  password: string;
  packageId: string;
  username: string;
}

type AccountProblems = Partial<Record<keyof AccountDraft | 'form', string>>;

// Puts a refusal next to the field it is about; the texts are the server's.
function placeAccountError(message: string): AccountProblems {
  if (/domain/i.test(message) && !/^All fields/.test(message)) {
    return { domain: message };
  }
  if (/e-mail/i.test(message)) {
    return { email: message };
  }
  if (message.startsWith('Password')) {
    return { password: message };
  }
  if (message.startsWith('Package')) {
    return { packageId: message };
  }
  return { form: message };
}

function checkAccount(draft: AccountDraft): AccountProblems {
  const problems: AccountProblems = {};
  if (draft.domain.trim() === '') {
    problems.domain = 'Enter the main domain, such as example.com';
  } else if (/\s/.test(draft.domain.trim()) || !draft.domain.includes('.')) {
    problems.domain = 'Enter a domain name such as example.com';
  }
  if (draft.email.trim() === '') {
    problems.email = "Enter the client's e-mail address";
  } else if (!/^[^\s@]+@[^\s@]+$/.test(draft.email.trim())) {
    problems.email = 'Enter an e-mail address such as name@example.com';
  }
  problems.password = passwordProblem(draft.password) || undefined;
  if (draft.packageId === '') {
    problems.packageId = 'Choose a package';
  }
  return problems;
}

function PackageSelect({ packages, value, onValue, error }: { packages: HostingPackage[]; value: string; onValue: (value: string) => void; error?: string }) {
  const id = 'account-package';
  return (
    <Field id={id} label="Package" error={error}>
      <select
        id={id}
        class="input"
        value={value}
        aria-invalid={error ? 'true' : undefined}
        aria-describedby={describedBy(id, error)}
        onChange={(event) => onValue((event.target as HTMLSelectElement).value)}
      >
        {packages.map((pkg) => (
          <option key={pkg.id} value={pkg.id}>
            {pkg.name} ({priceText(pkg.price)})
          </option>
        ))}
      </select>
    </Field>
  );
}

function NewAccountForm({ packages, onClose, onCreated }: { packages: HostingPackage[]; onClose: () => void; onCreated: (outcome: Outcome) => void }) {
  const [draft, setDraft] = useState<AccountDraft>({ domain: '', email: '', password: '', packageId: packages[0]?.id ?? '', username: '' });
  const { busy, message, setMessage: setProblems, run } = useAction<AccountProblems>();
  const problems = message ?? {};

  const set = (key: keyof AccountDraft) => (value: string) => {
    setDraft((current) => ({ ...current, [key]: value }));
    setProblems((current) => ({ ...current, [key]: undefined }));
  };

  const create = async () => {
    const found = checkAccount(draft);
    setProblems(found);
    if (hasProblems(found)) {
      return;
    }
    await run(
      async () => {
        const created = await createAccount({
          domain: draft.domain.trim(),
          email: draft.email.trim(),
          password: draft.password,
          packageId: draft.packageId,
          ...(draft.username.trim() !== '' ? { username: draft.username.trim() } : {}),
        });
        onCreated({
          tone: 'success',
          title: created.message || 'Account created',
          text: `The client logs in as ${created.username} with the password you set; ${created.domain} is served from their public_html folder.`,
        });
      },
      { failed: (failure) => (failure instanceof ApiError && failure.status !== 0 ? placeAccountError(failure.message) : { form: describeError(failure) }) },
    );
  };

  return (
    <Form onSubmit={create} error={problems.form}>
      <TextField
        id="account-domain"
        label="Main domain"
        value={draft.domain}
        onValue={set('domain')}
        error={problems.domain}
        hint="Served from the account's public_html folder."
        autocomplete="off"
        autocapitalize="none"
        spellcheck={false}
      />
      <TextField id="account-email" label="E-mail address" type="email" value={draft.email} onValue={set('email')} error={problems.email} autocomplete="off" />
      <NewPasswordField id="account-password" label="Client password" value={draft.password} onValue={set('password')} error={problems.password} />
      <PackageSelect packages={packages} value={draft.packageId} onValue={set('packageId')} error={problems.packageId} />
      <TextField
        id="account-username"
        label="User name (optional)"
        value={draft.username}
        onValue={set('username')}
        error={problems.username}
        hint="Lower-case letters and digits; made from the domain when left empty, and changed when taken."
        autocomplete="off"
        autocapitalize="none"
        spellcheck={false}
      />
      <FormActions onCancel={onClose} submit="Create account" busy={busy} />
    </Form>
  );
}

function NewAccountDialog({ onClose, onCreated }: { onClose: () => void; onCreated: (outcome: Outcome) => void }) {
  const packages = useLoad<HostingPackage[]>(PACKAGES_PATH);
  return (
    <Modal title="New hosting account" description="Creates the system user, the site, the database user and the client's log-in." onClose={onClose}>
      <Loaded loader={packages} loadingLabel="Loading packages…" failedTitle="The packages could not be loaded">
        {(rows) =>
          rows.length === 0 ? (
            <>
              <Notice tone="warning" title="No package yet">
                Every account needs a package. <Link href="/admin/packages/">Create a package</Link> first.
              </Notice>
              <FormActions onCancel={onClose} cancelLabel="Close" />
            </>
          ) : (
            <NewAccountForm packages={rows} onClose={onClose} onCreated={onCreated} />
          )
        }
      </Loaded>
    </Modal>
  );
}

// ---- Password ----

function PasswordDialog({ account, onClose, onDone }: { account: HostingAccount; onClose: () => void; onDone: (outcome: Outcome) => void }) {
  const [password, setPassword] = useState('');
  const [problem, setProblem] = useState('');
  const { busy, message: formError, setMessage: setFormError, run } = useAction();

  const save = async () => {
    setFormError(null);
    const found = passwordProblem(password);
    setProblem(found);
    if (found) {
      return;
    }
    await run(
      async () => {
        const answer = await changeAccountPassword(account.id, password);
        // The panel password is changed even when the database user's could not be.
        const partial = answer.message?.startsWith('Panel password updated;');
        onDone({
          tone: partial ? 'warning' : 'success',
          title: answer.message || 'Client password updated',
          text: `${account.username} is logged out everywhere and logs in again with the new password.`,
        });
      },
      {
        failed: (failure) => {
          const message = describeError(failure);
          if (message.startsWith('Password')) {
            setProblem(message);
            return undefined;
          }
          return message;
        },
      },
    );
  };

  return (
    <Modal
      title={`New password for ${account.username}`}
      description="Also the password of the account's own database user. The client is logged out everywhere."
      onClose={onClose}
    >
      <Form onSubmit={save} error={formError}>
        <NewPasswordField
          id="account-new-password"
          label="New password"
          value={password}
          onValue={(value) => {
            setPassword(value);
            setProblem('');
          }}
          error={problem}
        />
        <FormActions onCancel={onClose} submit="Change password" busy={busy} />
      </Form>
    </Modal>
  );
}

// ---- The list ----

type Action = 'impersonate' | 'suspend' | 'unsuspend' | 'delete';

export function AccountsScreen() {
  const accounts = useLoad<HostingAccount[]>(ACCOUNTS_PATH);
  const [creating, setCreating] = useState(false);
  const [passwordFor, setPasswordFor] = useState<HostingAccount | null>(null);
  const { message: outcome, setMessage: setOutcome, run, running, isRunning } = useAction<Outcome>();

  // Each row's changes run under `${action}:${id}`; the measurement under its own key.
  const isWorking = (id: string, action: Action) => isRunning(`${action}:${id}`);
  const rowBusy = (id: string) => running.some((key) => key.endsWith(`:${id}`));
  const measuring = isRunning('measure');

  const finished = (next: Outcome) => {
    setCreating(false);
    setPasswordFor(null);
    setOutcome(next);
    void accounts.reload();
  };

  const measure = () =>
    run(
      async () => {
        const rows = await recalculateUsage();
        accounts.replace(rows);
        return { tone: 'success', title: 'Disk and bandwidth use measured again' };
      },
      { key: 'measure', failed: failedOutcome('Usage was not measured') },
    );

  const actAsClient = (account: HostingAccount) =>
    run(
      async () => {
        await impersonateAccount(account.id);
        // The client frame must ask who is logged in afresh: a full load drops every cached answer.
        forgetMe();
        window.location.assign('/client/');
      },
      { key: `impersonate:${account.id}`, staysBusy: true, failed: failedOutcome(`Could not act as ${account.username}`) },
    );

  const setSuspended = async (account: HostingAccount, suspend: boolean) => {
    if (suspend) {
      const sure = await confirmAction({
        title: `Suspend ${account.username}?`,
        message: `${account.domain} and the account's other sites answer "service unavailable", the client is logged out, and the system user, PHP, cron jobs and database users are locked until you unsuspend it.`,
        confirmLabel: 'Suspend account',
        danger: true,
      });
      if (!sure) {
        return;
      }
    }
    await run(
      async () => {
        const answer = await setAccountSuspended(account.id, suspend);
        setOutcome({ tone: 'success', title: `${account.username}: ${answer.message || (suspend ? 'suspended' : 'active again')}` });
        await accounts.reload();
      },
      { key: `${suspend ? 'suspend' : 'unsuspend'}:${account.id}`, failed: failedOutcome(`${account.username} was not ${suspend ? 'suspended' : 'unsuspended'}`) },
    );
  };

  const remove = async (account: HostingAccount) => {
    const sure = await confirmAction({
      title: `Delete ${account.username}?`,
      message: `The account ${account.username} (${account.domain}) is removed with its sites, databases, database users, system user and log-ins. This cannot be undone.`,
      confirmLabel: 'Delete account',
      danger: true,
    });
    if (!sure) {
      return;
    }
    await run(
      async () => {
        const answer = await deleteAccount(account.id);
        const warnings = Array.isArray(answer.warnings) ? answer.warnings.filter((item) => typeof item === 'string') : [];
        setOutcome(
          warnings.length > 0
            ? {
                tone: 'warning',
                title: `${account.username}: ${answer.message || 'Account deleted with warnings'}`,
                text: 'These may still exist on the server:',
                warnings,
              }
            : { tone: 'success', title: `${account.username}: ${answer.message || 'Account deleted'}` },
        );
        await accounts.reload();
      },
      { key: `delete:${account.id}`, failed: failedOutcome(`${account.username} was not deleted`) },
    );
  };

  const columns: Column<HostingAccount>[] = [
    {
      key: 'user',
      header: 'User',
      className: 'col-user',
      render: (row) => (
        <div class="cell-stack">
          <strong>{row.username}</strong>
          <span class="subtle">{row.email}</span>
        </div>
      ),
      text: (row) => `${row.username} ${row.email}`,
    },
    { key: 'domain', header: 'Domain', className: 'col-domain', render: (row) => row.domain || '—', text: (row) => row.domain ?? '' },
    { key: 'package', header: 'Package', render: (row) => row.packageName || '—', text: (row) => row.packageName ?? '' },
    { key: 'status', header: 'Status', render: (row) => <StatusBadge status={row.status} />, text: (row) => row.status ?? '' },
    {
      key: 'disk',
      header: 'Disk',
      className: 'col-usage',
      render: (row) => <UsageBar label={`Disk of ${row.username}`} used={row.diskUsedMB} limit={row.diskQuotaMB} showLabel={false} />,
    },
    {
      key: 'bandwidth',
      header: 'Bandwidth',
      className: 'col-usage',
      render: (row) => <UsageBar label={`Bandwidth of ${row.username}`} used={row.bandwidthUsedMB} limit={row.bandwidthQuotaMB} showLabel={false} />,
    },
    { key: 'domains', header: 'Domains', className: 'col-number', render: (row) => String(Number(row.domainCount) || 0) },
    { key: 'created', header: 'Created', className: 'col-time', render: (row) => <Day value={row.createdAt} />, text: (row) => row.createdAt ?? '' },
    {
      key: 'actions',
      header: 'Actions',
      className: 'col-account-actions',
      render: (row) => {
        const suspended = row.status === 'suspended';
        const busy = rowBusy(row.id);
        return (
          <div class="row-actions">
            <Button
              variant="secondary"
              class="btn-small"
              aria-label={`Act as client ${row.username}`}
              busy={isWorking(row.id, 'impersonate')}
              disabled={busy && !isWorking(row.id, 'impersonate')}
              onClick={() => void actAsClient(row)}
            >
              Act as client
            </Button>
            <Button
              variant="secondary"
              class="btn-small"
              aria-label={`Change password of ${row.username}`}
              disabled={busy}
              onClick={() => setPasswordFor(row)}
            >
              Password
            </Button>
            <Button
              variant="secondary"
              class="btn-small"
              aria-label={`${suspended ? 'Unsuspend' : 'Suspend'} ${row.username}`}
              busy={isWorking(row.id, suspended ? 'unsuspend' : 'suspend')}
              disabled={busy && !isWorking(row.id, suspended ? 'unsuspend' : 'suspend')}
              onClick={() => void setSuspended(row, !suspended)}
            >
              {suspended ? 'Unsuspend' : 'Suspend'}
            </Button>
            <Button
              variant="danger"
              class="btn-small"
              aria-label={`Delete ${row.username}`}
              busy={isWorking(row.id, 'delete')}
              disabled={busy && !isWorking(row.id, 'delete')}
              onClick={() => void remove(row)}
            >
              Delete
            </Button>
          </div>
        );
      },
    },
  ];

  return (
    <>
      <PageHeader
        title="Accounts"
        description="Hosting accounts on this server, newest first. Disk and bandwidth use are as last measured."
        actions={
          <>
            <Button variant="secondary" busy={measuring} onClick={() => void measure()}>
              Recalculate usage
            </Button>
            <Button onClick={() => setCreating(true)}>New account</Button>
          </>
        }
      />
      <OutcomeToast outcome={outcome} />
      {measuring && <LoadingBlock label="Measuring the disk and bandwidth use of every account…" />}
      <Card>
        <Loaded loader={accounts} loadingLabel="Loading accounts…" failedTitle="The accounts could not be loaded">
          {(rows) => (
            <DataTable
              caption="Hosting accounts"
              rows={rows}
              columns={columns}
              rowKey={(row) => row.id}
              emptyTitle="No hosting accounts yet"
              emptyText="Create the first account with New account."
              searchLabel="Search accounts"
            />
          )}
        </Loaded>
      </Card>
      {creating && <NewAccountDialog onClose={() => setCreating(false)} onCreated={finished} />}
      {passwordFor && <PasswordDialog account={passwordFor} onClose={() => setPasswordFor(null)} onDone={finished} />}
    </>
  );
}
