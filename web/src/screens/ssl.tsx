// The administrator's SSL certificates: every site's certificate as the panel finds it on the
// server when the page loads, and a request for a new one.
import { domainsPath, type DomainEntry } from '../api';
import { Link } from '../router';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Card, PageHeader } from '../ui/components';
import { Loaded, useLoad } from '../ui/load';
import { DataTable, type Column } from '../ui/table';
import { CertificateBadge, certificateOutcome, typeLabel } from './domains';
import { Day, failedOutcome, type Outcome, OutcomeToast } from './hosting';
import './domains.css';

function summary(rows: DomainEntry[]): string {
  const count = (status: string) => rows.filter((row) => (row.sslStatus || 'none') === status).length;
  const active = count('active');
  const expired = count('expired');
  const without = rows.length - active - expired;
  return `${active} active, ${expired} expired, ${without} without a certificate`;
}

export function SslScreen() {
  const domains = useLoad<DomainEntry[]>(domainsPath('admin'));
  const { message: outcome, setMessage: setOutcome, run, running, isRunning } = useAction<Outcome>();
  // The domain whose certificate is being requested; '' when none.
  const working = running[0] ?? '';

  const certify = (domain: DomainEntry) =>
    run(
      async () => {
        setOutcome(await certificateOutcome('admin', domain));
        await domains.reload();
      },
      { key: domain.id, failed: failedOutcome(`No certificate for ${domain.name}`) },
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
      text: (row) => row.name,
    },
    { key: 'account', header: 'Account', className: 'col-account', render: (row) => row.accountUsername || '—', text: (row) => row.accountUsername ?? '' },
    { key: 'status', header: 'Status', className: 'col-certificate', render: (row) => <CertificateBadge domain={row} />, text: (row) => row.sslStatus ?? '' },
    { key: 'expires', header: 'Valid until', className: 'col-time', render: (row) => (row.sslExpires ? <Day value={row.sslExpires} /> : '—') },
    {
      key: 'actions',
      header: 'Actions',
      className: 'col-actions',
      render: (row) => (
        <div class="row-actions">
          <Button
            variant="secondary"
            class="btn-small"
            aria-label={`Request a certificate for ${row.name}`}
            busy={isRunning(row.id)}
            disabled={working !== '' && working !== row.id}
            onClick={() => void certify(row)}
          >
            {row.sslStatus === 'active' ? 'Renew' : 'Request'}
          </Button>
        </div>
      ),
    },
  ];

  return (
    <>
      <PageHeader
        title="SSL certificates"
        description="Each site's certificate, obtained with certbot and checked on the server each time this page loads. A request needs the domain's DNS to point at this server; certbot renews issued certificates by itself."
      />
      <OutcomeToast outcome={outcome} />
      <Card>
        <Loaded loader={domains} loadingLabel="Loading certificates…" failedTitle="The certificates could not be loaded">
          {(rows) => (
            <>
              {rows.length > 0 && <p class="muted ssl-summary">{summary(rows)}</p>}
              <DataTable
                caption="Site certificates"
                rows={rows}
                columns={columns}
                rowKey={(row) => row.id}
                emptyTitle="No domains yet"
                emptyText="Certificates are requested for domains; add them on the Domains page."
                searchLabel="Search certificates"
              />
            </>
          )}
        </Loaded>
      </Card>
      <p class="muted ssl-footnote">
        The panel's own certificate is set under <Link href="/admin/settings/">Panel settings</Link>.
      </p>
    </>
  );
}
