import { useEffect, useState } from 'preact/hooks';
import { ACCOUNTS_PATH, api, MY_ACCOUNT_PATH, PACKAGES_PATH, type HostingAccount, type HostingPackage, type MyAccount } from '../api';
import { useCurrentMe } from '../layout';
import { Link } from '../router';
import type { Me } from '../session';
import { Badge, Card, formatTime, PageHeader, Spinner, Time } from '../ui/components';
import { UsageBar } from '../ui/usage';
import { StatusBadge } from './hosting';
import { ResultBadge, summarize, type AuditEntry } from './audit';
import './dashboards.css';

type Optional<T> = { status: 'loading' } | { status: 'ok'; data: T } | { status: 'unavailable' };

// Dashboard figures come from several areas; one that cannot answer leaves its card empty
// instead of failing the whole page.
function useOptional<T>(path: string): Optional<T> {
  const [state, setState] = useState<Optional<T>>({ status: 'loading' });
  useEffect(() => {
    let live = true;
    api<T>(path)
      .then((data) => live && setState({ status: 'ok', data }))
      .catch(() => live && setState({ status: 'unavailable' }));
    return () => {
      live = false;
    };
  }, [path]);
  return state;
}

function Stat({ label, state, value, detail, href }: { label: string; state: Optional<unknown>; value: () => string; detail?: () => string; href: string }) {
  return (
    <Link href={href} class="stat">
      <span class="stat-label">{label}</span>
      <span class="stat-value">{state.status === 'loading' ? <Spinner /> : state.status === 'ok' ? value() : '—'}</span>
      <span class="stat-detail">{state.status === 'ok' && detail ? detail() : state.status === 'unavailable' ? 'Not available' : ' '}</span>
    </Link>
  );
}

function SecurityCard({ me, passwordPath }: { me: Me; passwordPath: string }) {
  return (
    <Card title="Your log-in" id="security">
      <dl class="facts">
        <div>
          <dt>Two-factor login</dt>
          <dd>
            {me.twoFactorEnabled ? <Badge tone="success">On</Badge> : <Badge tone="warning">Off</Badge>}{' '}
            <Link href="/two-factor/">{me.twoFactorEnabled ? 'Manage' : 'Set up'}</Link>
          </dd>
        </div>
        {me.role === 'superadmin' && (
          <div>
            <dt>Required for administrators</dt>
            <dd>
              {me.twoFactorRequired ? 'Yes' : 'No'} <Link href="/admin/settings/">Change</Link>
            </dd>
          </div>
        )}
        <div>
          <dt>Last log-in</dt>
          <dd>{me.lastLogin ? <Time value={me.lastLogin} /> : '—'}</dd>
        </div>
        <div>
          <dt>Password</dt>
          <dd>
            <Link href={passwordPath}>Change password</Link>
          </dd>
        </div>
      </dl>
    </Card>
  );
}

function RecentActivity() {
  const audit = useOptional<AuditEntry[]>('/admin/audit');
  return (
    <Card title="Recent activity" id="activity" actions={<Link href="/admin/audit/">All audit logs</Link>}>
      {audit.status === 'loading' && <Spinner />}
      {audit.status === 'unavailable' && <p class="muted">The audit log is not available.</p>}
      {audit.status === 'ok' && audit.data.length === 0 && <p class="muted">Nothing has happened yet.</p>}
      {audit.status === 'ok' && audit.data.length > 0 && (
        <ul class="activity">
          {audit.data.slice(0, 8).map((entry) => {
            const summary = summarize(entry.details);
            return (
              <li key={entry.id}>
                <code class="activity-action">{entry.action}</code>
                <ResultBadge result={summary.result} />
                <span class="activity-user">{summary.user}</span>
                <span class="activity-time">{formatTime(entry.createdAt)}</span>
              </li>
            );
          })}
        </ul>
      )}
    </Card>
  );
}

export function AdminDashboard() {
  const me = useCurrentMe();
  const accounts = useOptional<HostingAccount[]>(ACCOUNTS_PATH);
  const packages = useOptional<HostingPackage[]>(PACKAGES_PATH);
  if (!me) {
    return null;
  }
  const count = (state: Optional<unknown[]>) => () => (state.status === 'ok' ? String(state.data.length) : '—');
  // Every account row carries its number of domains, so the list gives the server's total.
  const domainTotal = () =>
    accounts.status === 'ok' ? String(accounts.data.reduce((sum, account) => sum + (Number(account.domainCount) || 0), 0)) : '—';
  return (
    <>
      <PageHeader title={`Welcome back, ${me.username}`} description="An overview of this server's hosting." />
      <div class="stats">
        <Stat
          label="Hosting accounts"
          href="/admin/accounts/"
          state={accounts}
          value={count(accounts)}
          detail={() => {
            if (accounts.status !== 'ok') return '';
            const suspended = accounts.data.filter((a) => a.status === 'suspended').length;
            return suspended > 0 ? `${suspended} suspended` : 'All active';
          }}
        />
        <Stat label="Packages" href="/admin/packages/" state={packages} value={count(packages)} />
        <Stat label="Domains" href="/admin/domains/" state={accounts} value={domainTotal} />
      </div>
      <div class="grid-2">
        <SecurityCard me={me} passwordPath="/admin/password/" />
        <RecentActivity />
      </div>
    </>
  );
}

interface DomainRow {
  id: string;
  name: string;
  type: string;
  status: string;
}

// Until the domain list answers, the account itself still names its main domain and count.
function AccountDomains({ account }: { account: Optional<MyAccount> }) {
  if (account.status === 'loading') {
    return <Spinner />;
  }
  if (account.status === 'unavailable') {
    return <p class="muted">Domains are not available.</p>;
  }
  const others = (Number(account.data.domainCount) || 0) - 1;
  return (
    <ul class="simple-list">
      <li>
        <span>{account.data.domain}</span>
        <span class="subtle">main</span>
      </li>
      {others > 0 && (
        <li>
          <span class="muted">
            and {others} other {others === 1 ? 'domain' : 'domains'}
          </span>
        </li>
      )}
    </ul>
  );
}

export function ClientDashboard() {
  const me = useCurrentMe();
  const account = useOptional<MyAccount>(MY_ACCOUNT_PATH);
  const domains = useOptional<DomainRow[]>('/domains');
  if (!me) {
    return null;
  }
  return (
    <>
      <PageHeader title={`Welcome, ${me.username}`} description="Your hosting account at a glance." />
      <div class="grid-2">
        <Card title="Hosting account" id="account">
          {account.status === 'loading' && <Spinner />}
          {account.status === 'unavailable' && <p class="muted">Account details are not available.</p>}
          {account.status === 'ok' && (
            <>
              <dl class="facts">
                <div>
                  <dt>Main domain</dt>
                  <dd>{account.data.domain || '—'}</dd>
                </div>
                <div>
                  <dt>Package</dt>
                  <dd>{account.data.packageName || '—'}</dd>
                </div>
                <div>
                  <dt>Status</dt>
                  <dd>
                    <StatusBadge status={account.data.status} />
                  </dd>
                </div>
              </dl>
              <div class="dashboard-usage">
                <UsageBar label="Disk space" used={account.data.diskUsedMB} limit={account.data.diskQuotaMB} />
                <UsageBar label="Bandwidth" used={account.data.bandwidthUsedMB} limit={account.data.bandwidthQuotaMB} />
              </div>
            </>
          )}
        </Card>
        <Card title="Domains" id="domains" actions={<Link href="/client/domains/">Manage</Link>}>
          {domains.status === 'loading' && <Spinner />}
          {domains.status === 'unavailable' && <AccountDomains account={account} />}
          {domains.status === 'ok' && domains.data.length === 0 && <p class="muted">No domains yet.</p>}
          {domains.status === 'ok' && domains.data.length > 0 && (
            <ul class="simple-list">
              {domains.data.slice(0, 8).map((domain) => (
                <li key={domain.id}>
                  <span>{domain.name}</span>
                  <span class="subtle">{domain.type}</span>
                </li>
              ))}
            </ul>
          )}
        </Card>
        {/* An administrator acting as the client keeps their own log-in settings. */}
        {!me.impersonating && <SecurityCard me={me} passwordPath="/client/password/" />}
      </div>
    </>
  );
}
