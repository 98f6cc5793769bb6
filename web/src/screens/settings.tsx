import { useEffect, useState } from 'preact/hooks';
import { api, describeError, saveTimezoneSettings, timezoneSettings, type TimezoneSettings } from '../api';
import { refreshMe } from '../session';
import { useAction } from '../ui/action';
import { Badge, Card, LoadingBlock, Notice, PageHeader, Time } from '../ui/components';
import { confirmAction } from '../ui/dialogs';
import { Form, FormActions, Switch, TextField } from '../ui/forms';
import './settings.css';

interface Policy {
  requireAdmin2FA: boolean;
}

function TwoFactorPolicyCard() {
  const [stored, setStored] = useState<boolean | null>(null);
  const [wanted, setWanted] = useState(false);
  const [loadError, setLoadError] = useState('');
  const { busy, message: saveError, setMessage: setSaveError, run } = useAction();
  const [saved, setSaved] = useState('');

  useEffect(() => {
    api<Policy>('/admin/security/2fa-policy')
      .then((policy) => {
        setStored(policy.requireAdmin2FA);
        setWanted(policy.requireAdmin2FA);
      })
      .catch((failure) => setLoadError(describeError(failure)));
  }, []);

  const save = async () => {
    setSaveError(null);
    setSaved('');
    if (stored && !wanted) {
      const sure = await confirmAction({
        title: 'Stop requiring two-factor login?',
        message: 'Administrators will be able to log in with a password alone. Those who set up codes keep using them.',
        confirmLabel: 'Stop requiring it',
        danger: true,
      });
      if (!sure) {
        return;
      }
    }
    await run(async () => {
      const policy = await api<Policy>('/admin/security/2fa-policy', {
        method: 'POST',
        body: { requireAdmin2FA: wanted },
      });
      setStored(policy.requireAdmin2FA);
      setWanted(policy.requireAdmin2FA);
      setSaved(policy.requireAdmin2FA ? 'Two-factor login is now required for administrators.' : 'Two-factor login is now optional for administrators.');
      // The logged-in user's own description carries the requirement; every screen reads it.
      await refreshMe();
    });
  };

  return (
    <Card
      title="Administrator two-factor login"
      id="policy"
      actions={stored === null ? undefined : stored ? <Badge tone="success">Required</Badge> : <Badge tone="warning">Optional</Badge>}
    >
      <p class="muted">
        When required, an administrator without an authenticator is asked to set one up at their next log-in, before
        they can use the panel. Clients are not affected.
      </p>
      {loadError && <Notice tone="error">{loadError}</Notice>}
      {stored === null && !loadError && <LoadingBlock />}
      {stored !== null && (
        <Form onSubmit={save} error={saveError}>
          {saved && <Notice tone="success">{saved}</Notice>}
          <Switch label="Require two-factor login for administrators" checked={wanted} onChange={setWanted} />
          <FormActions submit="Save" busy={busy} disabled={wanted === stored} />
        </Form>
      )}
    </Card>
  );
}

interface PanelCert {
  subject: string;
  names: string[] | null;
  issuer: string;
  notAfter: string;
  daysLeft: number;
  selfSigned: boolean;
}

interface PanelSSLStatus {
  tls: boolean;
  cert?: PanelCert;
  error?: string;
}

function certificateBadge(cert: PanelCert) {
  if (cert.daysLeft < 0) {
    return <Badge tone="danger">Expired</Badge>;
  }
  if (cert.daysLeft < 14) {
    return <Badge tone="warning">Expires soon</Badge>;
  }
  return cert.selfSigned ? <Badge tone="warning">Self-signed</Badge> : <Badge tone="success">Valid</Badge>;
}

function CertificateDetails({ cert }: { cert: PanelCert }) {
  return (
    <dl class="settings-facts" aria-label="Panel certificate details">
      <dt>Subject</dt>
      <dd>{cert.subject || '—'}</dd>
      <dt>Names</dt>
      <dd>{cert.names && cert.names.length > 0 ? cert.names.join(', ') : '—'}</dd>
      <dt>Issuer</dt>
      <dd>{cert.issuer || '—'}</dd>
      <dt>Valid until</dt>
      <dd>
        <Time value={cert.notAfter} /> ({cert.daysLeft < 0 ? 'expired' : `${cert.daysLeft} days left`})
      </dd>
    </dl>
  );
}

function PanelCertificateCard() {
  const [status, setStatus] = useState<PanelSSLStatus | null>(null);
  const [loadError, setLoadError] = useState('');
  const [hostname, setHostname] = useState('');
  const [email, setEmail] = useState('');
  const { busy, message: requestError, setMessage: setRequestError, run } = useAction();
  const [done, setDone] = useState('');

  const load = () =>
    api<PanelSSLStatus>('/admin/panel-ssl')
      .then((answer) => {
        setStatus(answer);
        setLoadError('');
      })
      .catch((failure) => setLoadError(describeError(failure)));

  useEffect(() => {
    void load();
  }, []);

  const request = async () => {
    setRequestError(null);
    setDone('');
    if (!hostname.trim()) {
      setRequestError('Enter the host name the panel is reached at.');
      return;
    }
    await run(async () => {
      const answer = await api<{ message: string; cert: PanelCert | null }>('/admin/panel-ssl', {
        method: 'POST',
        body: { hostname, email },
      });
      setDone(answer.message);
      await load();
    });
  };

  return (
    <Card title="Panel certificate" id="panel-certificate" actions={status?.cert ? certificateBadge(status.cert) : undefined}>
      <p class="muted">The certificate this panel serves its pages with.</p>
      {loadError && <Notice tone="error">{loadError}</Notice>}
      {status === null && !loadError && <LoadingBlock />}
      {status && !status.tls && (
        <Notice tone="info">
          The panel is not serving TLS itself: it is reached through plain HTTP or a proxy in front of it.
        </Notice>
      )}
      {status?.error && <Notice tone="error">{status.error}</Notice>}
      {status?.cert && <CertificateDetails cert={status.cert} />}
      {status && (
        <Form onSubmit={request} error={requestError}>
          {done && <Notice tone="success">{done}</Notice>}
          <p class="muted">
            Request a Let's Encrypt certificate for the host name of this panel. The name must point at this server and
            must not be one of the hosted websites; port 80 must be reachable.
          </p>
          <TextField id="panel-ssl-hostname" label="Panel host name" value={hostname} onValue={setHostname} placeholder="panel.example.com" autocomplete="off" />
          <TextField id="panel-ssl-email" label="E-mail for expiry notices (optional)" type="email" value={email} onValue={setEmail} autocomplete="email" />
          <FormActions submit="Request certificate" busy={busy} />
        </Form>
      )}
    </Card>
  );
}

// The host's time zone and MariaDB's settings are saved together by one route, so the two cards
// share one loaded copy and each sends the whole set.
function useServerSettings() {
  const [settings, setSettings] = useState<TimezoneSettings | null>(null);
  const [loadError, setLoadError] = useState('');
  useEffect(() => {
    timezoneSettings()
      .then(setSettings)
      .catch((failure) => setLoadError(describeError(failure)));
  }, []);
  return { settings, setSettings, loadError };
}

type ServerSettings = ReturnType<typeof useServerSettings>;

function TimezoneCard({ shared }: { shared: ServerSettings }) {
  const { settings, setSettings, loadError } = shared;
  const [zone, setZone] = useState('');
  const { busy, message: error, setMessage: setError, run } = useAction();
  const [saved, setSaved] = useState('');
  useEffect(() => {
    if (settings) {
      setZone(settings.timezone);
    }
  }, [settings?.timezone]);

  const save = async () => {
    setError(null);
    setSaved('');
    if (!settings) {
      return;
    }
    await run(async () => {
      const next = { ...settings, timezone: zone.trim() };
      const { totalRamGb: _unused, ...body } = next;
      setSaved((await saveTimezoneSettings(body)).message);
      setSettings(next);
    });
  };

  return (
    <Card title="Time zone" id="timezone">
      <p class="muted">The server's time zone, used for schedules and logs; MariaDB uses the same one.</p>
      {loadError && <Notice tone="error">{loadError}</Notice>}
      {!settings && !loadError && <LoadingBlock />}
      {settings && (
        <Form onSubmit={save} error={error}>
          {saved && <Notice tone="success">{saved}</Notice>}
          <TextField id="timezone-name" label="Time zone" value={zone} onValue={setZone} placeholder="Europe/Berlin" hint="An IANA zone name such as UTC, Europe/Berlin or America/New_York." autocomplete="off" />
          <FormActions submit="Save time zone" busy={busy} disabled={zone.trim() === settings.timezone} />
        </Form>
      )}
    </Card>
  );
}

function MariaDBCard({ shared }: { shared: ServerSettings }) {
  const { settings, setSettings, loadError } = shared;
  const [strict, setStrict] = useState(false);
  const [pool, setPool] = useState('');
  const [connections, setConnections] = useState('');
  const { busy, message: error, setMessage: setError, run } = useAction();
  const [saved, setSaved] = useState('');
  useEffect(() => {
    if (settings) {
      setStrict(settings.strictMode);
      setPool(settings.bufferPoolSize);
      setConnections(String(settings.maxConnections));
    }
  }, [settings]);

  const save = async () => {
    setError(null);
    setSaved('');
    if (!settings) {
      return;
    }
    const limit = Number(connections);
    if (!Number.isInteger(limit) || limit < 0 || limit > 10000) {
      setError('Max connections must be a whole number from 0 to 10000.');
      return;
    }
    if (pool !== '' && pool !== 'auto' && !/^[0-9]{1,5}[MG]$/.test(pool)) {
      setError('Buffer pool size must look like 512M or 4G.');
      return;
    }
    await run(async () => {
      const next = { ...settings, strictMode: strict, bufferPoolSize: pool, maxConnections: limit };
      const { totalRamGb: _unused, ...body } = next;
      setSaved((await saveTimezoneSettings(body)).message);
      setSettings(next);
    });
  };

  return (
    <Card title="MariaDB" id="mariadb">
      <p class="muted">The database server the hosting accounts use.</p>
      {loadError && <Notice tone="error">{loadError}</Notice>}
      {!settings && !loadError && <LoadingBlock />}
      {settings && (
        <Form onSubmit={save} error={error}>
          {saved && <Notice tone="success">{saved}</Notice>}
          <Switch label="Strict SQL mode" checked={strict} onChange={setStrict} />
          <TextField id="mariadb-pool" label="InnoDB buffer pool size" value={pool} onValue={setPool} placeholder="auto" hint={`"auto", or a size such as 512M or 4G. This server has ${settings.totalRamGb} GB of memory.`} autocomplete="off" />
          <TextField id="mariadb-connections" label="Max connections" type="number" value={connections} onValue={setConnections} min={0} max={10000} hint="0 leaves the current limit." />
          <FormActions submit="Save MariaDB settings" busy={busy} />
        </Form>
      )}
    </Card>
  );
}

export function SettingsScreen() {
  const serverSettings = useServerSettings();
  return (
    <>
      <PageHeader title="Panel settings" description="How people reach and log in to this panel." />
      <div class="stack">
        <TwoFactorPolicyCard />
        <PanelCertificateCard />
        <TimezoneCard shared={serverSettings} />
        <MariaDBCard shared={serverSettings} />
      </div>
    </>
  );
}
