// Site transfer: accounts moved here from another server in three steps. Connect shows the
// source's SSH host key, which the administrator confirms before any password is sent to it;
// the source's accounts (or, for Centmin Mod, its domains and databases) are listed over
// connections that accept only that key; the transfer then runs on the server and this screen
// polls its state every two seconds until it ends.
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  ApiError,
  connectTransferSource,
  describeError,
  listAccounts,
  listTransferAccounts,
  startTransfer,
  transferStatus,
  type HostingAccount,
  type RemoteListing,
  type TransferAccountInput,
  type TransferJob,
  type TransferSource,
  type TransferSourceType,
} from '../api';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Badge, Card, Notice, PageHeader } from '../ui/components';
import { Field, Form, FormActions, Switch, TextField } from '../ui/forms';
import './transfer.css';

const POLL_MS = 2000;

const SOURCE_TYPES: { value: TransferSourceType; label: string }[] = [
  { value: 'whm', label: 'cPanel / WHM' },
  { value: 'korvel', label: 'Another Korvel server' },
  { value: 'centminmod', label: 'Centmin Mod' },
];

interface SourceDraft {
  sourceType: TransferSourceType;
  hostname: string;
  port: string;
  username: string;
  password: string;
  apiToken: string;
  sshPort: string;
  sshUser: string;
  sshPass: string;
  insecureTls: boolean;
}

const EMPTY_SOURCE: SourceDraft = {
  sourceType: 'whm',
  hostname: '',
  port: '',
  username: 'root',
  password: '',
  apiToken: '',
  sshPort: '',
  sshUser: '',
  sshPass: '',
  insecureTls: false,
};

function portNumber(text: string): number {
  const value = Number(text.trim());
  return Number.isInteger(value) && value > 0 && value <= 65535 ? value : 0;
}

function sourceOf(draft: SourceDraft, sshHostKey: string): TransferSource {
  return {
    sourceType: draft.sourceType,
    hostname: draft.hostname.trim(),
    port: portNumber(draft.port),
    username: draft.username.trim(),
    password: draft.password,
    apiToken: draft.apiToken.trim(),
    sshPort: portNumber(draft.sshPort),
    sshUser: draft.sshUser.trim(),
    sshPass: draft.sshPass,
    sshHostKey,
    insecureTls: draft.insecureTls,
  };
}

// A user name for a Centmin Mod domain's new account: its letters and digits, starting with a letter.
function usernameFor(domain: string): string {
  const letters = domain.toLowerCase().replace(/[^a-z0-9]/g, '').replace(/^[0-9]+/, '');
  return letters.slice(0, 16) || 'site';
}

function stateTone(status: string): 'neutral' | 'success' | 'warning' | 'danger' | 'info' {
  switch (status) {
    case 'completed':
      return 'success';
    case 'failed':
      return 'danger';
    case 'completed_with_errors':
      return 'warning';
    case 'queued':
      return 'neutral';
    default:
      return 'info';
  }
}

function SourceForm({ draft, onDraft, onConnected }: { draft: SourceDraft; onDraft: (draft: SourceDraft) => void; onConnected: (key: string, message: string) => void }) {
  const { busy, message: error, setMessage: setError, run } = useAction();
  const [seenKey, setSeenKey] = useState('');
  const set = <K extends keyof SourceDraft>(key: K) => (value: SourceDraft[K]) => onDraft({ ...draft, [key]: value });
  const whm = draft.sourceType === 'whm';

  const connect = async () => {
    setError(null);
    setSeenKey('');
    if (draft.hostname.trim() === '') {
      setError('Enter the source server’s host name');
      return;
    }
    await run(
      async () => {
        const answer = await connectTransferSource(sourceOf(draft, ''));
        onConnected(answer.sshHostKey, answer.message);
      },
      {
        // A refused connection still shows the host key the source presented.
        failed: (failure) => {
          const body = failure instanceof ApiError ? (failure.body as { sshHostKey?: unknown }) : undefined;
          if (body && typeof body.sshHostKey === 'string') {
            setSeenKey(body.sshHostKey);
          }
          return describeError(failure);
        },
      },
    );
  };

  return (
    <Form onSubmit={connect} error={error}>
      <Field id="transfer-type" label="Source">
        <select
          id="transfer-type"
          class="input"
          value={draft.sourceType}
          onChange={(event) => set('sourceType')((event.target as HTMLSelectElement).value as TransferSourceType)}
        >
          {SOURCE_TYPES.map((type) => (
            <option key={type.value} value={type.value}>
              {type.label}
            </option>
          ))}
        </select>
      </Field>
      <TextField id="transfer-host" label="Source host name" value={draft.hostname} onValue={set('hostname')} autocomplete="off" />
      <div class="field-pair">
        <TextField id="transfer-ssh-user" label="SSH user" value={draft.sshUser} onValue={set('sshUser')} hint="Empty means root." autocomplete="off" />
        <TextField id="transfer-ssh-port" label="SSH port" inputMode="numeric" value={draft.sshPort} onValue={set('sshPort')} hint="Empty means 22." autocomplete="off" />
      </div>
      <TextField
        id="transfer-ssh-pass"
        label="SSH password"
        type="password"
        value={draft.sshPass}
        onValue={set('sshPass')}
        hint={whm ? 'Empty means the WHM password.' : 'Sent only after you confirm the server’s key.'}
        autocomplete="off"
      />
      {whm && (
        <fieldset class="transfer-whm">
          <legend>WHM API</legend>
          <div class="field-pair">
            <TextField id="transfer-whm-user" label="WHM user" value={draft.username} onValue={set('username')} autocomplete="off" />
            <TextField id="transfer-whm-port" label="WHM port" inputMode="numeric" value={draft.port} onValue={set('port')} hint="Empty means 2087." autocomplete="off" />
          </div>
          <TextField id="transfer-whm-pass" label="WHM password" type="password" value={draft.password} onValue={set('password')} autocomplete="off" />
          <TextField id="transfer-whm-token" label="WHM API token" type="password" value={draft.apiToken} onValue={set('apiToken')} hint="Used instead of the password when given." autocomplete="off" />
          <Switch label="Skip the WHM certificate check" checked={draft.insecureTls} onChange={set('insecureTls')} />
        </fieldset>
      )}
      {seenKey && (
        <p class="transfer-key">
          Host key shown: <code>{seenKey}</code>
        </p>
      )}
      <FormActions submit="Connect" busy={busy} />
    </Form>
  );
}

interface Selection {
  // username (or, for Centmin Mod, domain) to the account entry sent
  chosen: Record<string, TransferAccountInput>;
}

function AccountPicker({ listing, sourceType, selection, onSelection }: { listing: RemoteListing; sourceType: TransferSourceType; selection: Selection; onSelection: (selection: Selection) => void }) {
  const toggle = (key: string, entry: TransferAccountInput, on: boolean) => {
    const chosen = { ...selection.chosen };
    if (on) {
      chosen[key] = entry;
    } else {
      delete chosen[key];
    }
    onSelection({ chosen });
  };
  const change = (key: string, part: Partial<TransferAccountInput>) => {
    const current = selection.chosen[key];
    if (current) {
      onSelection({ chosen: { ...selection.chosen, [key]: { ...current, ...part } } });
    }
  };

  if (sourceType === 'centminmod') {
    const domains = listing.domains ?? [];
    const databases = listing.databases ?? [];
    if (domains.length === 0) {
      return <Notice tone="info">The source has no domains under /home/nginx/domains.</Notice>;
    }
    return (
      <div class="table-scroll" role="region" aria-label="Source domains">
        <table>
          <thead>
            <tr>
              <th scope="col">Transfer</th>
              <th scope="col">Domain</th>
              <th scope="col">New user name</th>
              <th scope="col">Database</th>
            </tr>
          </thead>
          <tbody>
            {domains.map((domain) => {
              const entry = selection.chosen[domain];
              return (
                <tr key={domain}>
                  <td>
                    <input
                      type="checkbox"
                      aria-label={`Select ${domain}`}
                      checked={Boolean(entry)}
                      onChange={(event) => toggle(domain, { username: usernameFor(domain), domain, database: '' }, (event.target as HTMLInputElement).checked)}
                    />
                  </td>
                  <td>{domain}</td>
                  <td>
                    <input
                      class="input"
                      aria-label={`User name for ${domain}`}
                      disabled={!entry}
                      value={entry?.username ?? usernameFor(domain)}
                      onInput={(event) => change(domain, { username: (event.target as HTMLInputElement).value })}
                    />
                  </td>
                  <td>
                    <select
                      class="input"
                      aria-label={`Database for ${domain}`}
                      disabled={!entry}
                      value={entry?.database ?? ''}
                      onChange={(event) => change(domain, { database: (event.target as HTMLSelectElement).value })}
                    >
                      <option value="">None</option>
                      {databases.map((name) => (
                        <option key={name} value={name}>
                          {name}
                        </option>
                      ))}
                    </select>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    );
  }

  const accounts = listing.accounts ?? [];
  if (accounts.length === 0) {
    return <Notice tone="info">The source lists no accounts that can be transferred.</Notice>;
  }
  return (
    <div class="table-scroll" role="region" aria-label="Source accounts">
      <table>
        <thead>
          <tr>
            <th scope="col">Transfer</th>
            <th scope="col">User</th>
            <th scope="col">Domain</th>
            <th scope="col">Plan</th>
            <th scope="col">Disk used</th>
            <th scope="col">State</th>
          </tr>
        </thead>
        <tbody>
          {accounts.map((account) => (
            <tr key={account.username}>
              <td>
                <input
                  type="checkbox"
                  aria-label={`Select ${account.username}`}
                  checked={Boolean(selection.chosen[account.username])}
                  onChange={(event) =>
                    toggle(account.username, { username: account.username, domain: account.domain, database: '' }, (event.target as HTMLInputElement).checked)
                  }
                />
              </td>
              <td>{account.username}</td>
              <td>{account.domain}</td>
              <td>{account.plan}</td>
              <td>
                {account.diskUsed}
                {account.diskLimit ? ` of ${account.diskLimit}` : ''}
              </td>
              <td>{account.suspended ? <Badge tone="warning">Suspended</Badge> : <Badge tone="success">Active</Badge>}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function TargetForm({ selection, source, onStarted }: { selection: Selection; source: TransferSource; onStarted: (jobId: string, message: string) => void }) {
  const [targetType, setTargetType] = useState<'new' | 'existing'>('new');
  const [targetPassword, setTargetPassword] = useState('');
  const [targetAccount, setTargetAccount] = useState('');
  const [accounts, setAccounts] = useState<HostingAccount[] | null>(null);
  const { busy, message: error, setMessage: setError, run } = useAction();

  useEffect(() => {
    if (targetType === 'existing' && accounts === null) {
      listAccounts()
        .then((rows) => {
          setAccounts(rows);
          setTargetAccount((current) => current || rows[0]?.id || '');
        })
        .catch((failure: unknown) => setError(describeError(failure)));
    }
  }, [targetType, accounts]);

  const chosen = Object.values(selection.chosen);
  const start = async () => {
    setError(null);
    if (chosen.length === 0) {
      setError('Select at least one account to transfer');
      return;
    }
    if (targetType === 'existing' && targetAccount === '') {
      setError('Choose the account that receives the domains');
      return;
    }
    await run(async () => {
      const answer = await startTransfer({
        ...source,
        accounts: chosen,
        targetType,
        targetAccount: targetType === 'existing' ? targetAccount : '',
        targetPassword: targetType === 'new' ? targetPassword : '',
      });
      onStarted(answer.jobId, answer.message);
    });
  };

  return (
    <Form onSubmit={start} error={error}>
      <fieldset class="transfer-target">
        <legend>Where the accounts go</legend>
        <label class="transfer-choice">
          <input type="radio" name="transfer-target" checked={targetType === 'new'} onChange={() => setTargetType('new')} />
          <span>Create new accounts</span>
        </label>
        <label class="transfer-choice">
          <input type="radio" name="transfer-target" checked={targetType === 'existing'} onChange={() => setTargetType('existing')} />
          <span>Add the domains to an existing account</span>
        </label>
      </fieldset>
      {targetType === 'new' ? (
        <TextField
          id="transfer-target-password"
          label="Client password (optional)"
          type="password"
          value={targetPassword}
          onValue={setTargetPassword}
          hint="12 to 512 characters. Empty: no client log-in is made; set a password later under Accounts."
          autocomplete="new-password"
        />
      ) : (
        <Field id="transfer-target-account" label="Receiving account">
          <select id="transfer-target-account" class="input" value={targetAccount} onChange={(event) => setTargetAccount((event.target as HTMLSelectElement).value)}>
            {(accounts ?? []).map((account) => (
              <option key={account.id} value={account.id}>
                {account.username} ({account.domain})
              </option>
            ))}
          </select>
        </Field>
      )}
      <FormActions submit={`Transfer ${chosen.length} ${chosen.length === 1 ? 'account' : 'accounts'}`} busy={busy} />
    </Form>
  );
}

function JobProgress({ jobId }: { jobId: string }) {
  const [job, setJob] = useState<TransferJob | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    let stopped = false;
    let timer: number | undefined;
    const poll = async () => {
      try {
        const current = await transferStatus(jobId);
        if (stopped) {
          return;
        }
        setJob(current);
        setError('');
        if (current.status !== 'running') {
          return;
        }
      } catch (failure) {
        if (stopped) {
          return;
        }
        setError(describeError(failure));
      }
      timer = window.setTimeout(() => void poll(), POLL_MS);
    };
    void poll();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [jobId]);

  return (
    <Card title="Transfer progress" id="transfer-progress">
      {error && <Notice tone="error">{error}</Notice>}
      {job && (
        <>
          <p class="transfer-job" aria-live="polite">
            Transfer from {job.sourceHost}: <Badge tone={stateTone(job.status)}>{job.status.replace(/_/g, ' ')}</Badge>
          </p>
          {job.error && <Notice tone="error">{job.error}</Notice>}
          <div class="table-scroll" role="region" aria-label="Transferred accounts">
            <table>
              <thead>
                <tr>
                  <th scope="col">User</th>
                  <th scope="col">Domain</th>
                  <th scope="col">State</th>
                  <th scope="col">Message</th>
                </tr>
              </thead>
              <tbody>
                {job.accounts.map((account) => (
                  <tr key={account.username + account.domain}>
                    <td>{account.username}</td>
                    <td>{account.domain}</td>
                    <td>
                      <Badge tone={stateTone(account.status)}>{account.status}</Badge>
                    </td>
                    <td class="transfer-message">{account.message ?? ''}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </>
      )}
    </Card>
  );
}

export function TransferScreen() {
  const [draft, setDraft] = useState<SourceDraft>(EMPTY_SOURCE);
  const [shownKey, setShownKey] = useState('');
  const [connectMessage, setConnectMessage] = useState('');
  const [confirmedKey, setConfirmedKey] = useState('');
  const [listing, setListing] = useState<RemoteListing | null>(null);
  const [listError, setListError] = useState('');
  const [listingBusy, setListingBusy] = useState(false);
  const [selection, setSelection] = useState<Selection>({ chosen: {} });
  const [jobId, setJobId] = useState('');
  const [startMessage, setStartMessage] = useState('');
  const listRequest = useRef(0);

  // Any change of the source forgets what was learnt of the old one.
  const changeDraft = (next: SourceDraft) => {
    setDraft(next);
    setShownKey('');
    setConnectMessage('');
    setConfirmedKey('');
    setListing(null);
    setListError('');
    setSelection({ chosen: {} });
  };

  const loadListing = async (key: string) => {
    const request = ++listRequest.current;
    setListingBusy(true);
    setListError('');
    try {
      const answer = await listTransferAccounts(sourceOf(draft, key));
      if (request === listRequest.current) {
        setListing(answer);
        setSelection({ chosen: {} });
      }
    } catch (failure) {
      if (request === listRequest.current) {
        setListError(describeError(failure));
      }
    } finally {
      if (request === listRequest.current) {
        setListingBusy(false);
      }
    }
  };

  const confirmKey = () => {
    setConfirmedKey(shownKey);
    void loadListing(shownKey);
  };

  return (
    <>
      <PageHeader
        title="Site transfer"
        description="Move hosting accounts onto this server from a cPanel/WHM server, another Korvel server or a Centmin Mod server. Files, databases with their users, domains, DNS records and cron jobs are copied; e-mail is not."
      />
      <Card title="1. Connect to the source" id="transfer-source">
        <SourceForm
          draft={draft}
          onDraft={changeDraft}
          onConnected={(key, message) => {
            setShownKey(key);
            setConnectMessage(message);
            setConfirmedKey('');
          }}
        />
        {shownKey && (
          <div class="transfer-confirm" role="group" aria-label="Source host key">
            <Notice tone={confirmedKey ? 'success' : 'warning'} title={confirmedKey ? 'Host key confirmed' : 'Confirm the host key'}>
              <p>{connectMessage}</p>
              <p>
                <code class="transfer-fingerprint">{shownKey}</code>
              </p>
              {!confirmedKey && <p>Compare it with the key the source server shows (ssh-keygen -lf on its host key) before you confirm.</p>}
            </Notice>
            {!confirmedKey && <Button onClick={confirmKey}>Confirm host key</Button>}
          </div>
        )}
      </Card>
      {confirmedKey && (
        <Card
          title="2. Choose accounts"
          id="transfer-accounts"
          actions={
            <Button variant="secondary" class="btn-small" busy={listingBusy} onClick={() => void loadListing(confirmedKey)}>
              List again
            </Button>
          }
        >
          {listError && <Notice tone="error" title="The source's accounts could not be listed">{listError}</Notice>}
          {listingBusy && !listing && <p>Listing the source’s accounts…</p>}
          {listing && (
            <>
              <AccountPicker listing={listing} sourceType={draft.sourceType} selection={selection} onSelection={setSelection} />
              <TargetForm
                selection={selection}
                source={sourceOf(draft, confirmedKey)}
                onStarted={(id, message) => {
                  setJobId(id);
                  setStartMessage(message);
                }}
              />
            </>
          )}
        </Card>
      )}
      {startMessage && <Notice tone="success">{startMessage}</Notice>}
      {jobId && <JobProgress key={jobId} jobId={jobId} />}
    </>
  );
}
