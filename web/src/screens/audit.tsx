import { useMemo } from 'preact/hooks';
import { Button } from '../ui/button';
import { Badge, Card, PageHeader, Time } from '../ui/components';
import { Loaded, useLoad } from '../ui/load';
import { DataTable, type Column } from '../ui/table';
import './audit.css';

export interface AuditEntry {
  id: string;
  userId: string;
  action: string;
  targetType: string;
  targetId: string;
  details: string;
  ip: string;
  createdAt: string;
}

interface Summary {
  result: string;
  user: string;
  impersonator: string;
  note: string;
}

// The stored details start with "result=… user=… impersonator=…" followed by free text.
const SUMMARY = /^result=(.*?) user=(.*?) impersonator=(\S*)(?: (.*))?$/s;

export function summarize(details: string): Summary {
  const match = SUMMARY.exec(details);
  if (!match) {
    return { result: '', user: '', impersonator: '', note: details };
  }
  return { result: match[1], user: match[2], impersonator: match[3], note: match[4] ?? '' };
}

export function ResultBadge({ result }: { result: string }) {
  if (result === '') {
    return <span class="muted">—</span>;
  }
  if (result === 'ok') {
    return <Badge tone="success">ok</Badge>;
  }
  if (result.startsWith('error') || result.startsWith('failed')) {
    return <Badge tone="danger">{result}</Badge>;
  }
  return <Badge tone="warning">{result}</Badge>;
}

type Row = AuditEntry & { summary: Summary };

// Ids are long random texts: the start tells entries apart in the list, the whole id is in the
// tooltip and in the search.
const SHORT_ID_LENGTH = 12;

export function ShortId({ id }: { id: string }) {
  if (id.length <= SHORT_ID_LENGTH) {
    return <span class="short-id">{id}</span>;
  }
  return (
    <span class="short-id" title={id}>
      {id.slice(0, SHORT_ID_LENGTH - 4)}…
    </span>
  );
}

const columns: Column<Row>[] = [
  { key: 'time', header: 'Time', className: 'col-time', render: (row) => <Time value={row.createdAt} />, text: (row) => row.createdAt },
  { key: 'action', header: 'Action', className: 'col-action', render: (row) => <code>{row.action}</code>, text: (row) => row.action },
  { key: 'result', header: 'Result', render: (row) => <ResultBadge result={row.summary.result} />, text: (row) => row.summary.result },
  {
    key: 'user',
    header: 'User',
    render: (row) => (
      <span>
        {row.summary.user || <span class="muted">—</span>}
        {row.summary.impersonator && <span class="subtle"> (via administrator)</span>}
      </span>
    ),
    text: (row) => `${row.summary.user} ${row.userId}`,
  },
  {
    key: 'target',
    header: 'Target',
    render: (row) =>
      row.targetType || row.targetId ? (
        <span>
          {row.targetType}
          {row.targetId && (
            <span class="subtle">
              {' '}
              <ShortId id={row.targetId} />
            </span>
          )}
        </span>
      ) : (
        <span class="muted">—</span>
      ),
    text: (row) => `${row.targetType} ${row.targetId}`,
  },
  { key: 'details', header: 'Details', className: 'col-details', render: (row) => row.summary.note || <span class="muted">—</span>, text: (row) => row.summary.note },
  { key: 'ip', header: 'IP address', className: 'col-ip', render: (row) => row.ip || <span class="muted">—</span>, text: (row) => row.ip },
];

function AuditTable({ entries }: { entries: AuditEntry[] }) {
  const prepared = useMemo(() => entries.map((row) => ({ ...row, summary: summarize(row.details) })), [entries]);
  return (
    <DataTable
      caption="Audit log entries"
      rows={prepared}
      columns={columns}
      rowKey={(row) => row.id}
      emptyTitle="No audit entries yet"
      emptyText="Log-ins and changes made through the panel will be listed here."
      searchLabel="Search the audit log"
    />
  );
}

export function AuditScreen() {
  const audit = useLoad<AuditEntry[]>('/admin/audit');
  return (
    <>
      <PageHeader
        title="Audit logs"
        description="Every change made through the panel and every log-in, newest first (the latest 500 entries)."
        actions={
          <Button variant="secondary" busy={audit.busy} onClick={() => void audit.reload()}>
            Refresh
          </Button>
        }
      />
      <Card>
        <Loaded loader={audit} loadingLabel="Loading the audit log…" failedTitle="The audit log could not be loaded">
          {(entries) => <AuditTable entries={entries} />}
        </Loaded>
      </Card>
    </>
  );
}
