// DNS records kept by the panel for each domain: the zone editor, the DNS zones screens of both
// areas (a domain chooser above the editor) and the client's page for one domain's zone.
// Record names and contents are the owner's own text and are only ever shown as text.
import { useState } from 'preact/hooks';
import {
  addDnsRecord,
  ApiError,
  deleteDnsRecord,
  describeError,
  DNS_TYPES,
  dnsRecordsPath,
  domainsPath,
  updateDnsRecord,
  type DnsRecord,
  type DnsRecordFields,
  type DomainEntry,
  type DomainScope,
} from '../api';
import { Link } from '../router';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Card, EmptyState, Notice, PageHeader } from '../ui/components';
import { confirmAction } from '../ui/dialogs';
import { describedBy, Field, Form, FormActions, hasProblems, TextField } from '../ui/forms';
import { Loaded, useLoad } from '../ui/load';
import { Modal } from '../ui/modal';
import { DataTable, type Column } from '../ui/table';
import { typeLabel } from './domains';
import { failedOutcome, type Outcome, OutcomeToast } from './hosting';
import './domains.css';

// ---- One record ----

interface RecordDraft {
  type: string;
  name: string;
  content: string;
  ttl: string;
  priority: string;
}

type RecordProblems = Partial<Record<keyof RecordDraft | 'form', string>>;

const NAME_LIMIT = 253;
const CONTENT_LIMIT = 2048;
const WHOLE_NUMBER = /^-?\d{1,9}$/;
// Characters that would end a zone line; the panel refuses them.
const LINE_BREAK = /[\r\n\0]/;

const CONTENT_EXAMPLES: Record<string, string> = {
  A: 'An IPv4 address, such as 192.0.2.10',
  AAAA: 'An IPv6 address, such as 2001:db8::10',
  CAA: 'Flags, tag and value, such as 0 issue "letsencrypt.org"',
  CNAME: 'The host this name stands for, such as example.com',
  MX: 'The mail server, such as mail.example.com',
  NS: 'A name server, such as ns1.example.com',
  SRV: 'Weight, port and target, such as 5 5060 sip.example.com',
  TXT: 'Any text, such as v=spf1 mx -all',
};

const usesPriority = (type: string) => type === 'MX' || type === 'SRV';

function byteLength(text: string): number {
  return new TextEncoder().encode(text).length;
}

function draftOf(record: DnsRecord | null): RecordDraft {
  return {
    type: record?.type ?? 'A',
    name: record?.name ?? '',
    content: record?.content ?? '',
    ttl: record ? String(record.ttl) : '3600',
    priority: record?.priority === undefined || record?.priority === null ? '' : String(record.priority),
  };
}

// Checks the draft as the panel will and gives the body to send. The name and content are sent
// exactly as typed: the panel stores them unchanged.
export function readRecord(draft: RecordDraft): { fields?: DnsRecordFields; problems: RecordProblems } {
  const problems: RecordProblems = {};
  if (!(DNS_TYPES as readonly string[]).includes(draft.type)) {
    problems.type = 'Choose a record type';
  }
  if (draft.name === '') {
    problems.name = 'Enter the name, such as @ or www';
  } else if (LINE_BREAK.test(draft.name)) {
    problems.name = 'The name cannot hold a line break';
  } else if (byteLength(draft.name) > NAME_LIMIT) {
    problems.name = `At most ${NAME_LIMIT} bytes`;
  }
  if (draft.content === '') {
    problems.content = 'Enter the value of the record';
  } else if (LINE_BREAK.test(draft.content)) {
    problems.content = 'The value cannot hold a line break';
  } else if (byteLength(draft.content) > CONTENT_LIMIT) {
    problems.content = `At most ${CONTENT_LIMIT} bytes`;
  }
  const ttlText = draft.ttl.trim();
  if (ttlText !== '' && !WHOLE_NUMBER.test(ttlText)) {
    problems.ttl = 'Enter a whole number of seconds';
  }
  const priorityText = draft.priority.trim();
  if (priorityText !== '' && !WHOLE_NUMBER.test(priorityText)) {
    problems.priority = 'Enter a whole number';
  }
  if (hasProblems(problems)) {
    return { problems };
  }
  const ttl = ttlText === '' ? 0 : Number(ttlText);
  return {
    fields: {
      type: draft.type,
      name: draft.name,
      content: draft.content,
      ttl: ttl > 0 ? ttl : 3600,
      ...(priorityText !== '' ? { priority: Number(priorityText) } : {}),
    },
    problems,
  };
}

function RecordDialog({
  scope,
  domain,
  record,
  onClose,
  onSaved,
}: {
  scope: DomainScope;
  domain: DomainEntry;
  record: DnsRecord | null;
  onClose: () => void;
  onSaved: (outcome: Outcome) => void;
}) {
  const [draft, setDraft] = useState<RecordDraft>(() => draftOf(record));
  const { busy, message, setMessage: setProblems, run } = useAction<RecordProblems>();
  const problems = message ?? {};

  const set = (key: keyof RecordDraft) => (value: string) => {
    setDraft((current) => ({ ...current, [key]: value }));
    setProblems((current) => ({ ...current, [key]: undefined }));
  };

  const save = async () => {
    const { fields, problems: found } = readRecord(draft);
    setProblems(found);
    if (!fields) {
      return;
    }
    await run(
      async () => {
        if (record) {
          const answer = await updateDnsRecord(scope, domain.id, record.id, fields);
          onSaved({ tone: 'success', title: answer.message || 'DNS record updated' });
        } else {
          const added = await addDnsRecord(scope, domain.id, fields);
          onSaved({ tone: 'success', title: `${added.type ?? fields.type} record ${added.name ?? fields.name} added` });
        }
      },
      { failed: (failure) => ({ form: failure instanceof ApiError ? failure.message : describeError(failure) }) },
    );
  };

  const typeId = 'record-type';
  const showPriority = usesPriority(draft.type) || draft.priority.trim() !== '';
  return (
    <Modal
      title={record ? `Edit ${record.type} record ${record.name}` : `New record for ${domain.name}`}
      description="The panel keeps these records with the account and its backups; it runs no name server of its own."
      onClose={onClose}
    >
      <Form onSubmit={save} error={problems.form}>
        <Field id={typeId} label="Type" error={problems.type}>
          <select
            id={typeId}
            class="input"
            value={draft.type}
            aria-invalid={problems.type ? 'true' : undefined}
            aria-describedby={describedBy(typeId, problems.type)}
            onChange={(event) => set('type')((event.target as HTMLSelectElement).value)}
          >
            {DNS_TYPES.map((type) => (
              <option key={type} value={type}>
                {type}
              </option>
            ))}
          </select>
        </Field>
        <TextField
          id="record-name"
          label="Name"
          value={draft.name}
          onValue={set('name')}
          error={problems.name}
          hint="@ for the domain itself, or a host such as www or mail."
          autocomplete="off"
          autocapitalize="none"
          spellcheck={false}
        />
        <TextField
          id="record-content"
          label="Value"
          value={draft.content}
          onValue={set('content')}
          error={problems.content}
          hint={CONTENT_EXAMPLES[draft.type]}
          autocomplete="off"
          autocapitalize="none"
          spellcheck={false}
        />
        <div class="field-pair">
          <TextField id="record-ttl" label="TTL (seconds)" inputMode="numeric" value={draft.ttl} onValue={set('ttl')} error={problems.ttl} hint="3600 when empty or 0." autocomplete="off" />
          {showPriority && (
            <TextField
              id="record-priority"
              label="Priority"
              inputMode="numeric"
              value={draft.priority}
              onValue={set('priority')}
              error={problems.priority}
              hint="Lower is preferred. Leave empty for none."
              autocomplete="off"
            />
          )}
        </div>
        <FormActions onCancel={onClose} submit={record ? 'Save record' : 'Add record'} busy={busy} />
      </Form>
    </Modal>
  );
}

// ---- A domain's zone ----

export function DnsZone({ scope, domain }: { scope: DomainScope; domain: DomainEntry }) {
  const records = useLoad<DnsRecord[]>(dnsRecordsPath(scope, domain.id));
  // null: closed; 'new': adding; a record: editing it.
  const [editing, setEditing] = useState<DnsRecord | 'new' | null>(null);
  const { message: outcome, setMessage: setOutcome, run, isRunning } = useAction<Outcome>();

  const saved = (next: Outcome) => {
    setEditing(null);
    setOutcome(next);
    void records.reload();
  };

  const remove = async (record: DnsRecord) => {
    const sure = await confirmAction({
      title: `Delete the ${record.type} record ${record.name}?`,
      message: `The record ${record.name} ${record.type} ${record.content} is removed from ${domain.name}.`,
      confirmLabel: 'Delete record',
      danger: true,
    });
    if (!sure) {
      return;
    }
    await run(
      async () => {
        const answer = await deleteDnsRecord(scope, domain.id, record.id);
        setOutcome({ tone: 'success', title: answer.message || 'DNS record deleted' });
        await records.reload();
      },
      { key: record.id, failed: failedOutcome('The record was not deleted') },
    );
  };

  const columns: Column<DnsRecord>[] = [
    { key: 'type', header: 'Type', className: 'col-number', render: (row) => <strong>{row.type}</strong>, text: (row) => row.type },
    { key: 'name', header: 'Name', className: 'col-record-name', render: (row) => <span class="mono record-value">{row.name}</span>, text: (row) => row.name },
    { key: 'content', header: 'Value', className: 'col-record-value', render: (row) => <span class="mono record-value">{row.content}</span>, text: (row) => row.content },
    { key: 'ttl', header: 'TTL', className: 'col-number', render: (row) => String(row.ttl) },
    {
      key: 'priority',
      header: 'Priority',
      className: 'col-number',
      render: (row) => (row.priority === undefined || row.priority === null ? '—' : String(row.priority)),
    },
    {
      key: 'actions',
      header: 'Actions',
      className: 'col-record-actions',
      render: (row) => (
        <div class="row-actions">
          <Button variant="secondary" class="btn-small" aria-label={`Edit ${row.type} record ${row.name}`} onClick={() => setEditing(row)}>
            Edit
          </Button>
          <Button
            variant="danger"
            class="btn-small"
            aria-label={`Delete ${row.type} record ${row.name}`}
            busy={isRunning(row.id)}
            onClick={() => void remove(row)}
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
      <Card
        title={`DNS records of ${domain.name}`}
        actions={<Button onClick={() => setEditing('new')}>Add record</Button>}
      >
        <Loaded loader={records} loadingLabel="Loading DNS records…" failedTitle="The DNS records could not be loaded">
          {(rows) => (
            <DataTable
              caption={`DNS records of ${domain.name}`}
              rows={rows}
              columns={columns}
              rowKey={(row) => row.id}
              emptyTitle="No DNS records yet"
              emptyText="Add the records this domain should have, such as an A record for @."
              searchLabel="Search records"
            />
          )}
        </Loaded>
      </Card>
      {editing && <RecordDialog scope={scope} domain={domain} record={editing === 'new' ? null : editing} onClose={() => setEditing(null)} onSaved={saved} />}
    </>
  );
}

// ---- DNS zones: choose a domain, then its records ----

function chosenFromAddress(): string {
  return new URLSearchParams(window.location.search).get('domain') ?? '';
}

function ZoneChooser({ scope, domains }: { scope: DomainScope; domains: DomainEntry[] }) {
  const [chosen, setChosen] = useState(() => {
    const wanted = chosenFromAddress();
    return domains.some((domain) => domain.id === wanted) ? wanted : (domains[0]?.id ?? '');
  });
  if (domains.length === 0) {
    return (
      <Card>
        <EmptyState title="No domains yet">
          {scope === 'admin' ? 'DNS records belong to domains; add one on the Domains page.' : 'DNS records belong to domains; add one under My domains.'}
        </EmptyState>
      </Card>
    );
  }
  const domain = domains.find((entry) => entry.id === chosen) ?? domains[0];
  const choose = (id: string) => {
    setChosen(id);
    // The address names the zone shown, so a reload or a shared link opens the same one.
    const address = new URL(window.location.href);
    address.searchParams.set('domain', id);
    window.history.replaceState(null, '', address.pathname + address.search);
  };
  const id = 'zone-domain';
  return (
    <>
      <Card>
        <Field id={id} label="Domain">
          <select id={id} class="input zone-select" value={domain.id} onChange={(event) => choose((event.target as HTMLSelectElement).value)}>
            {domains.map((entry) => (
              <option key={entry.id} value={entry.id}>
                {scope === 'admin' && entry.accountUsername ? `${entry.name} (${entry.accountUsername})` : entry.name}
              </option>
            ))}
          </select>
        </Field>
      </Card>
      <DnsZone key={domain.id} scope={scope} domain={domain} />
    </>
  );
}

function ZonesScreen({ scope }: { scope: DomainScope }) {
  const domains = useLoad<DomainEntry[]>(domainsPath(scope));
  return (
    <>
      <PageHeader
        title="DNS zones"
        description={
          scope === 'admin'
            ? "The DNS records the panel keeps for each domain on this server. They travel with the account's backups."
            : 'The DNS records kept for your domains. They travel with your backups.'
        }
      />
      <Loaded loader={domains} loadingLabel="Loading domains…" failedTitle="The domains could not be loaded">
        {(rows) => <ZoneChooser scope={scope} domains={rows} />}
      </Loaded>
    </>
  );
}

export function AdminDnsScreen() {
  return <ZonesScreen scope="admin" />;
}

export function ClientDnsScreen() {
  return <ZonesScreen scope="client" />;
}

// ---- One client domain's zone ----

export function DomainDnsScreen({ params }: { params: Record<string, string> }) {
  const domains = useLoad<DomainEntry[]>(domainsPath('client'));
  const back = (
    <Link class="btn btn-secondary" href="/client/domains/">
      Back to My domains
    </Link>
  );
  return (
    <Loaded loader={domains} loadingLabel="Loading the domain…" failedTitle="The domain could not be loaded">
      {(rows) => {
        const domain = rows.find((entry) => entry.id === params.id);
        if (!domain) {
          return (
            <>
              <PageHeader title="DNS zone" actions={back} />
              <Notice tone="error" title="Domain not found">
                This domain is not one of yours, or it has been deleted.
              </Notice>
            </>
          );
        }
        return (
          <>
            <PageHeader title={`DNS zone of ${domain.name}`} description={typeLabel(domain.type)} actions={back} />
            <DnsZone scope="client" domain={domain} />
          </>
        );
      }}
    </Loaded>
  );
}
