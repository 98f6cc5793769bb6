// The domain screens: the administrator's Domains (every account's sites) and the client's My
// domains. Both list the sites with their served folder and certificate, add addon domains and
// subdomains, rename, re-root and delete them, and request certificates; administrators also
// edit a site's web-server file.
import { useState } from 'preact/hooks';
import {
  ACCOUNTS_PATH,
  addDomain,
  ApiError,
  deleteDomain,
  describeError,
  domainsPath,
  renameDomain,
  requestCertificate,
  saveSiteConfig,
  setDocrootSubdir,
  siteConfigPath,
  type DomainEntry,
  type DomainScope,
  type HostingAccount,
} from '../api';
import { Link } from '../router';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Badge, Card, Notice, PageHeader } from '../ui/components';
import { CodeEditor } from '../ui/code-editor';
import { confirmAction } from '../ui/dialogs';
import { describedBy, Field, Form, FormActions, hasProblems, TextField } from '../ui/forms';
import { Loaded, useLoad } from '../ui/load';
import { Modal } from '../ui/modal';
import { DataTable, type Column } from '../ui/table';
import { PhpVersionDialog, removeWordPress, WordPressDialog } from './domain-php';
import { Day, failedOutcome, type Outcome, OutcomeToast } from './hosting';
import './domains.css';

// ---- Shared pieces ----

// A quick check before sending; the server's own refusal is shown when it finds more.
export function domainNameProblem(name: string): string {
  const clean = name.trim();
  if (clean === '') {
    return 'Enter a domain name such as example.com';
  }
  if (/\s/.test(clean) || !clean.includes('.') || clean.startsWith('.') || clean.endsWith('.')) {
    return 'Enter a domain name such as example.com or blog.example.com';
  }
  return '';
}

const DOCROOT_SUBDIR = /^[A-Za-z0-9._-]+(\/[A-Za-z0-9._-]+){0,3}$/;

// The sub-folder as the server stores it: blanks, then slashes at either end taken off.
export function cleanSubdir(value: string): string {
  return value.trim().replace(/^\/+|\/+$/g, '');
}

export function subdirProblem(value: string): string {
  const clean = cleanSubdir(value);
  if (clean === '') {
    return '';
  }
  if (!DOCROOT_SUBDIR.test(clean) || clean.includes('..')) {
    return 'Use a relative folder like public or app/public (letters, digits, . _ - and up to four levels)';
  }
  return '';
}

export function typeLabel(type: string): string {
  switch (type) {
    case 'primary':
      return 'Main domain';
    case 'addon':
      return 'Addon domain';
    case 'subdomain':
      return 'Subdomain';
    default:
      return type || 'Domain';
  }
}

export function CertificateBadge({ domain }: { domain: Pick<DomainEntry, 'sslStatus' | 'sslExpires'> }) {
  if (domain.sslStatus === 'active') {
    return <Badge tone="success">active</Badge>;
  }
  if (domain.sslStatus === 'expired') {
    return <Badge tone="danger">expired</Badge>;
  }
  return <Badge tone="neutral">none</Badge>;
}

export function CertificateCell({ domain }: { domain: DomainEntry }) {
  return (
    <div class="cell-stack certificate-cell">
      <CertificateBadge domain={domain} />
      {domain.sslExpires && (
        <span class="subtle">
          {domain.sslStatus === 'expired' ? 'Ended ' : 'Until '}
          <Day value={domain.sslExpires} />
        </span>
      )}
    </div>
  );
}

// The outcome of a certificate request. A finished request whose site still has no HTTPS is
// an error answer too; the list shows the status the server found either way.
export async function certificateOutcome(scope: DomainScope, domain: DomainEntry): Promise<Outcome> {
  try {
    const answer = await requestCertificate(scope, domain.id);
    return { tone: 'success', title: `${domain.name}: ${answer.message || 'Certificate issued'}` };
  } catch (failure) {
    return { tone: 'error', title: `No certificate for ${domain.name}`, text: describeError(failure) };
  }
}

// ---- Add ----

interface DomainDraft {
  name: string;
  type: 'addon' | 'subdomain';
  accountId: string;
}

type DomainProblems = Partial<Record<keyof DomainDraft | 'form', string>>;

function placeDomainError(message: string): DomainProblems {
  if (message.startsWith('Type')) {
    return { type: message };
  }
  if (/^Hosting account/.test(message)) {
    return { accountId: message };
  }
  if (/domain name|already exists|overlaps|configuration for this name/i.test(message)) {
    return { name: message };
  }
  return { form: message };
}

function AccountSelect({ accounts, value, onValue, error }: { accounts: HostingAccount[]; value: string; onValue: (value: string) => void; error?: string }) {
  const id = 'domain-account';
  return (
    <Field id={id} label="Hosting account" error={error}>
      <select
        id={id}
        class="input"
        value={value}
        aria-invalid={error ? 'true' : undefined}
        aria-describedby={describedBy(id, error)}
        onChange={(event) => onValue((event.target as HTMLSelectElement).value)}
      >
        {accounts.map((account) => (
          <option key={account.id} value={account.id}>
            {account.username} ({account.domain})
          </option>
        ))}
      </select>
    </Field>
  );
}

function AddDomainForm({ scope, accounts, onClose, onAdded }: { scope: DomainScope; accounts: HostingAccount[]; onClose: () => void; onAdded: (outcome: Outcome) => void }) {
  const [draft, setDraft] = useState<DomainDraft>({ name: '', type: 'addon', accountId: accounts[0]?.id ?? '' });
  const { busy, message, setMessage: setProblems, run } = useAction<DomainProblems>();
  const problems = message ?? {};

  const set = (key: keyof DomainDraft) => (value: string) => {
    setDraft((current) => ({ ...current, [key]: value }));
    setProblems((current) => ({ ...current, [key]: undefined }));
  };

  const add = async () => {
    const found: DomainProblems = { name: domainNameProblem(draft.name) || undefined };
    if (scope === 'admin' && draft.accountId === '') {
      found.accountId = 'Choose the hosting account';
    }
    setProblems(found);
    if (hasProblems(found)) {
      return;
    }
    await run(
      async () => {
        const added = await addDomain(scope, {
          name: draft.name.trim(),
          type: draft.type,
          ...(scope === 'admin' ? { accountId: draft.accountId } : {}),
        });
        onAdded({
          tone: 'success',
          title: `${added.name || draft.name.trim()} added`,
          text: 'Its folder and web-server site are ready. Point its DNS at this server, then request a certificate.',
        });
      },
      { failed: (failure) => (failure instanceof ApiError && failure.status !== 0 ? placeDomainError(failure.message) : { form: describeError(failure) }) },
    );
  };

  const typeId = 'domain-type';
  return (
    <Form onSubmit={add} error={problems.form}>
      {scope === 'admin' && <AccountSelect accounts={accounts} value={draft.accountId} onValue={set('accountId')} error={problems.accountId} />}
      <TextField
        id="domain-name"
        label="Domain name"
        value={draft.name}
        onValue={set('name')}
        error={problems.name}
        hint="Served from a folder of the same name in the account's home."
        autocomplete="off"
        autocapitalize="none"
        spellcheck={false}
      />
      <Field id={typeId} label="Type" error={problems.type}>
        <select
          id={typeId}
          class="input"
          value={draft.type}
          aria-invalid={problems.type ? 'true' : undefined}
          aria-describedby={describedBy(typeId, problems.type)}
          onChange={(event) => set('type')((event.target as HTMLSelectElement).value)}
        >
          <option value="addon">Addon domain</option>
          <option value="subdomain">Subdomain</option>
        </select>
      </Field>
      <FormActions onCancel={onClose} submit="Add domain" busy={busy} />
    </Form>
  );
}

function AdminAddDomainDialog({ onClose, onAdded }: { onClose: () => void; onAdded: (outcome: Outcome) => void }) {
  const accounts = useLoad<HostingAccount[]>(ACCOUNTS_PATH);
  return (
    <Modal title="Add a domain" description="An addon domain or subdomain of a hosting account, within its package's limits." onClose={onClose}>
      <Loaded loader={accounts} loadingLabel="Loading accounts…" failedTitle="The accounts could not be loaded">
        {(rows) =>
          rows.length === 0 ? (
            <>
              <Notice tone="warning" title="No hosting account yet">
                Domains belong to hosting accounts. <Link href="/admin/accounts/">Create an account</Link> first.
              </Notice>
              <FormActions onCancel={onClose} cancelLabel="Close" />
            </>
          ) : (
            <AddDomainForm scope="admin" accounts={rows} onClose={onClose} onAdded={onAdded} />
          )
        }
      </Loaded>
    </Modal>
  );
}

function AddDomainDialog({ scope, onClose, onAdded }: { scope: DomainScope; onClose: () => void; onAdded: (outcome: Outcome) => void }) {
  if (scope === 'admin') {
    return <AdminAddDomainDialog onClose={onClose} onAdded={onAdded} />;
  }
  return (
    <Modal title="Add a domain" description="An addon domain or subdomain, within your package's limits." onClose={onClose}>
      <AddDomainForm scope="client" accounts={[]} onClose={onClose} onAdded={onAdded} />
    </Modal>
  );
}

// ---- Rename ----

function RenameDialog({ scope, domain, onClose, onDone }: { scope: DomainScope; domain: DomainEntry; onClose: () => void; onDone: (outcome: Outcome) => void }) {
  const [name, setName] = useState(domain.name);
  const [problem, setProblem] = useState('');
  const { busy, message: formError, setMessage: setFormError, run } = useAction();

  const rename = async () => {
    setFormError(null);
    const found = domainNameProblem(name);
    setProblem(found);
    if (found) {
      return;
    }
    await run(
      async () => {
        const answer = await renameDomain(scope, domain.id, name.trim());
        onDone({ tone: 'success', title: `${domain.name}: ${answer.message || 'Domain renamed'}` });
      },
      {
        // A refused name goes next to the field; anything else above the form.
        failed: (failure) => {
          const message = describeError(failure);
          if (failure instanceof ApiError && /domain name|already exists|overlaps|configuration for this name/i.test(message)) {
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
      title={`Rename ${domain.name}`}
      description="The site moves to the new name; a folder named after the domain moves with it. The certificate of the old name is removed."
      onClose={onClose}
    >
      <Form onSubmit={rename} error={formError}>
        <TextField
          id="domain-new-name"
          label="New name"
          value={name}
          onValue={(value) => {
            setName(value);
            setProblem('');
          }}
          error={problem}
          autocomplete="off"
          autocapitalize="none"
          spellcheck={false}
        />
        <FormActions onCancel={onClose} submit="Rename domain" busy={busy} />
      </Form>
    </Modal>
  );
}

// ---- Document root ----

// The domain folder: the served folder without its stored sub-folder.
function domainFolder(domain: DomainEntry): string {
  const sub = domain.docrootSubdir;
  if (sub && domain.documentRoot.endsWith(`/${sub}`)) {
    return domain.documentRoot.slice(0, domain.documentRoot.length - sub.length - 1);
  }
  return domain.documentRoot;
}

function DocrootDialog({ scope, domain, onClose, onDone }: { scope: DomainScope; domain: DomainEntry; onClose: () => void; onDone: (outcome: Outcome) => void }) {
  const [subdir, setSubdir] = useState(domain.docrootSubdir ?? '');
  const [problem, setProblem] = useState('');
  const { busy, message: formError, setMessage: setFormError, run } = useAction();

  const save = async () => {
    setFormError(null);
    const found = subdirProblem(subdir);
    setProblem(found);
    if (found) {
      return;
    }
    await run(
      async () => {
        const answer = await setDocrootSubdir(scope, domain.id, cleanSubdir(subdir));
        onDone({
          tone: 'success',
          title: `${domain.name}: ${answer.message || 'Document root updated'}`,
          text: answer.documentRoot ? `The site is now served from ${answer.documentRoot}.` : undefined,
        });
      },
      {
        // A refused folder goes next to the field; anything else above the form.
        failed: (failure) => {
          const message = describeError(failure);
          if (failure instanceof ApiError && failure.status === 400) {
            setProblem(message);
            return undefined;
          }
          return message;
        },
      },
    );
  };

  return (
    <Modal title={`Document root of ${domain.name}`} description={`The folder of the site is ${domainFolder(domain)}.`} onClose={onClose}>
      <Form onSubmit={save} error={formError}>
        <TextField
          id="domain-subdir"
          label="Served sub-folder"
          value={subdir}
          onValue={(value) => {
            setSubdir(value);
            setProblem('');
          }}
          error={problem}
          hint="A folder inside it, such as public or app/public; created when missing. Leave empty to serve the folder itself."
          autocomplete="off"
          autocapitalize="none"
          spellcheck={false}
        />
        <FormActions onCancel={onClose} submit="Save document root" busy={busy} />
      </Form>
    </Modal>
  );
}

// ---- Site file (administrators) ----

const SITE_FILE_LIMIT = 200000;

function SiteFileEditor({ domain, initial, onClose, onSaved }: { domain: DomainEntry; initial: string; onClose: () => void; onSaved: (outcome: Outcome) => void }) {
  const [text, setText] = useState(initial);
  const { busy, message: formError, setMessage: setFormError, run } = useAction();

  const save = async () => {
    setFormError(null);
    const size = new TextEncoder().encode(text).length;
    if (text.trim() === '') {
      setFormError('The file cannot be empty');
      return;
    }
    if (size > SITE_FILE_LIMIT) {
      setFormError(`The file is ${size} bytes; at most ${SITE_FILE_LIMIT} bytes can be saved`);
      return;
    }
    await run(async () => {
      const answer = await saveSiteConfig(domain.id, text);
      onSaved({
        tone: 'success',
        title: `${domain.name}: ${answer.message || 'Configuration saved'}`,
        text: 'It stays in force until the panel next writes this site (rename, document root, PHP version or certificate).',
      });
    });
  };

  return (
    <Form onSubmit={save} error={formError} class="site-file-form">
      <CodeEditor id="site-file" label={`Web-server file of ${domain.name}`} value={text} onValue={setText} language="nginx" />
      <p class="field-hint">The web server checks the file before it is put in place; a file it refuses is not saved.</p>
      <FormActions onCancel={onClose} submit="Save file" busy={busy} />
    </Form>
  );
}

function SiteFileDialog({ domain, onClose, onSaved }: { domain: DomainEntry; onClose: () => void; onSaved: (outcome: Outcome) => void }) {
  const file = useLoad<{ config: string }>(siteConfigPath(domain.id));
  return (
    <Modal title={`Site file of ${domain.name}`} description="The nginx server blocks of this site." onClose={onClose} wide>
      <Loaded loader={file} loadingLabel="Loading the site file…" failedTitle="The site file could not be read">
        {(answer) => <SiteFileEditor domain={domain} initial={typeof answer.config === 'string' ? answer.config : ''} onClose={onClose} onSaved={onSaved} />}
      </Loaded>
      {file.state.status === 'failed' && <FormActions onCancel={onClose} cancelLabel="Close" />}
    </Modal>
  );
}

// ---- The list ----

type DomainAction = 'ssl' | 'delete' | 'wordpress';

type Dialog = { kind: 'add' } | { kind: 'rename' | 'docroot' | 'file' | 'php' | 'wordpress'; domain: DomainEntry };

function dnsAddress(scope: DomainScope, domain: DomainEntry): string {
  return scope === 'admin' ? `/admin/dns/?domain=${encodeURIComponent(domain.id)}` : `/client/domains/${encodeURIComponent(domain.id)}/dns/`;
}

function DomainList({ scope }: { scope: DomainScope }) {
  const domains = useLoad<DomainEntry[]>(domainsPath(scope));
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const { message: outcome, setMessage: setOutcome, run, running, isRunning } = useAction<Outcome>();

  // Each row's changes run under `${action}:${id}`.
  const isWorking = (id: string, action: DomainAction) => isRunning(`${action}:${id}`);
  const rowBusy = (id: string) => running.some((key) => key.endsWith(`:${id}`));

  const finished = (next: Outcome) => {
    setDialog(null);
    setOutcome(next);
    void domains.reload();
  };

  const certify = (domain: DomainEntry) =>
    run(
      async () => {
        setOutcome(await certificateOutcome(scope, domain));
        await domains.reload();
      },
      { key: `ssl:${domain.id}`, failed: failedOutcome(`No certificate for ${domain.name}`) },
    );

  const remove = async (domain: DomainEntry) => {
    const sure = await confirmAction({
      title: `Delete ${domain.name}?`,
      message: `The site ${domain.name} stops being served, its DNS records and certificate are removed, and its folder ${domainFolder(domain)} is deleted with every file in it. This cannot be undone.`,
      confirmLabel: 'Delete domain',
      danger: true,
    });
    if (!sure) {
      return;
    }
    await run(
      async () => {
        const answer = await deleteDomain(scope, domain.id);
        setOutcome({ tone: 'success', title: `${domain.name}: ${answer.message || 'Domain deleted'}` });
        await domains.reload();
      },
      { key: `delete:${domain.id}`, failed: failedOutcome(`${domain.name} was not deleted`) },
    );
  };

  const dropWordPress = (domain: DomainEntry) =>
    run(
      async () => {
        const next = await removeWordPress(scope, domain);
        if (next) {
          setOutcome(next);
          await domains.reload();
        }
      },
      { key: `wordpress:${domain.id}`, failed: failedOutcome(`WordPress was not removed from ${domain.name}`) },
    );

  const columns: Column<DomainEntry>[] = [
    {
      key: 'domain',
      header: 'Domain',
      className: 'col-domain',
      render: (row) => (
        <div class="cell-stack">
          <strong class="domain-name">{row.name}</strong>
          <span class="subtle">{typeLabel(row.type)}</span>
        </div>
      ),
      text: (row) => `${row.name} ${typeLabel(row.type)}`,
    },
    ...(scope === 'admin'
      ? [{ key: 'account', header: 'Account', className: 'col-account', render: (row: DomainEntry) => row.accountUsername || '—', text: (row: DomainEntry) => row.accountUsername ?? '' }]
      : []),
    {
      key: 'root',
      header: 'Document root',
      className: 'col-root',
      render: (row) => <span class="mono path-text">{row.documentRoot || '—'}</span>,
      text: (row) => row.documentRoot ?? '',
    },
    { key: 'php', header: 'PHP', className: 'col-number', render: (row) => row.phpVersion || 'default' },
    { key: 'certificate', header: 'Certificate', className: 'col-certificate', render: (row) => <CertificateCell domain={row} />, text: (row) => row.sslStatus ?? '' },
    {
      key: 'actions',
      header: 'Actions',
      className: 'col-domain-actions',
      render: (row) => {
        const busy = rowBusy(row.id);
        return (
          <div class="row-actions">
            <Link class="btn btn-secondary btn-small" href={dnsAddress(scope, row)} aria-label={`DNS records of ${row.name}`}>
              DNS
            </Link>
            <Button variant="secondary" class="btn-small" aria-label={`Document root of ${row.name}`} disabled={busy} onClick={() => setDialog({ kind: 'docroot', domain: row })}>
              Folder
            </Button>
            <Button variant="secondary" class="btn-small" aria-label={`PHP version of ${row.name}`} disabled={busy} onClick={() => setDialog({ kind: 'php', domain: row })}>
              PHP
            </Button>
            {row.wpInstalled ? (
              <Button
                variant="secondary"
                class="btn-small"
                aria-label={`Remove WordPress from ${row.name}`}
                busy={isWorking(row.id, 'wordpress')}
                disabled={busy && !isWorking(row.id, 'wordpress')}
                onClick={() => void dropWordPress(row)}
              >
                Remove WordPress
              </Button>
            ) : (
              <Button variant="secondary" class="btn-small" aria-label={`Install WordPress on ${row.name}`} disabled={busy} onClick={() => setDialog({ kind: 'wordpress', domain: row })}>
                WordPress
              </Button>
            )}
            <Button variant="secondary" class="btn-small" aria-label={`Rename ${row.name}`} disabled={busy} onClick={() => setDialog({ kind: 'rename', domain: row })}>
              Rename
            </Button>
            {scope === 'admin' && (
              <Button variant="secondary" class="btn-small" aria-label={`Edit the site file of ${row.name}`} disabled={busy} onClick={() => setDialog({ kind: 'file', domain: row })}>
                Site file
              </Button>
            )}
            <Button
              variant="secondary"
              class="btn-small"
              aria-label={`Request a certificate for ${row.name}`}
              busy={isWorking(row.id, 'ssl')}
              disabled={busy && !isWorking(row.id, 'ssl')}
              onClick={() => void certify(row)}
            >
              {row.sslStatus === 'active' ? 'Renew SSL' : 'Get SSL'}
            </Button>
            {row.type !== 'primary' && (
              <Button
                variant="danger"
                class="btn-small"
                aria-label={`Delete ${row.name}`}
                busy={isWorking(row.id, 'delete')}
                disabled={busy && !isWorking(row.id, 'delete')}
                onClick={() => void remove(row)}
              >
                Delete
              </Button>
            )}
          </div>
        );
      },
    },
  ];

  const admin = scope === 'admin';
  return (
    <>
      <PageHeader
        title={admin ? 'Domains' : 'My domains'}
        description={
          admin
            ? "Every site on this server with its account, served folder and certificate. The main domain of an account goes with the account."
            : 'Your sites with the folder each one serves and its certificate. The main domain goes with your account.'
        }
        actions={<Button onClick={() => setDialog({ kind: 'add' })}>Add domain</Button>}
      />
      <OutcomeToast outcome={outcome} />
      <Card>
        <Loaded loader={domains} loadingLabel="Loading domains…" failedTitle="The domains could not be loaded">
          {(rows) => (
            <DataTable
              caption="Domains"
              rows={rows}
              columns={columns}
              rowKey={(row) => row.id}
              emptyTitle="No domains yet"
              emptyText={admin ? 'Every hosting account brings its main domain; add more with Add domain.' : 'Add an addon domain or subdomain with Add domain.'}
              searchLabel="Search domains"
            />
          )}
        </Loaded>
      </Card>
      {dialog?.kind === 'add' && <AddDomainDialog scope={scope} onClose={() => setDialog(null)} onAdded={finished} />}
      {dialog?.kind === 'rename' && <RenameDialog scope={scope} domain={dialog.domain} onClose={() => setDialog(null)} onDone={finished} />}
      {dialog?.kind === 'docroot' && <DocrootDialog scope={scope} domain={dialog.domain} onClose={() => setDialog(null)} onDone={finished} />}
      {dialog?.kind === 'php' && <PhpVersionDialog scope={scope} domain={dialog.domain} onClose={() => setDialog(null)} onDone={finished} />}
      {dialog?.kind === 'wordpress' && <WordPressDialog scope={scope} domain={dialog.domain} onClose={() => setDialog(null)} onDone={finished} />}
      {dialog?.kind === 'file' && <SiteFileDialog domain={dialog.domain} onClose={() => setDialog(null)} onSaved={finished} />}
    </>
  );
}

export function DomainsScreen() {
  return <DomainList scope="admin" />;
}

export function MyDomainsScreen() {
  return <DomainList scope="client" />;
}
