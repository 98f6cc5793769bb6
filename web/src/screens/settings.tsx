import { useEffect, useState } from 'preact/hooks';
import { api, describeError } from '../api';
import { refreshMe } from '../session';
import { Badge, Card, LoadingBlock, Notice, PageHeader, Time } from '../ui/components';
import { confirmAction } from '../ui/dialogs';
import { Form, SubmitButton, Switch, TextField } from '../ui/forms';
import './settings.css';

interface Policy {
  requireAdmin2FA: boolean;
}

function TwoFactorPolicyCard() {
  const [stored, setStored] = useState<boolean | null>(null);
  const [wanted, setWanted] = useState(false);
  const [loadError, setLoadError] = useState('');
  const [saveError, setSaveError] = useState('');
  const [saved, setSaved] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    api<Policy>('/admin/security/2fa-policy')
      .then((policy) => {
        setStored(policy.requireAdmin2FA);
        setWanted(policy.requireAdmin2FA);
      })
      .catch((failure) => setLoadError(describeError(failure)));
  }, []);

  const save = async () => {
    setSaveError('');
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
    setBusy(true);
    try {
      const policy = await api<Policy>('/admin/security/2fa-policy', {
        method: 'POST',
        body: { requireAdmin2FA: wanted },
      });
      setStored(policy.requireAdmin2FA);
      setWanted(policy.requireAdmin2FA);
      setSaved(policy.requireAdmin2FA ? 'Two-factor login is now required for administrators.' : 'Two-factor login is now optional for administrators.');
      // The logged-in user's own description carries the requirement; every screen reads it.
      await refreshMe();
    } catch (failure) {
      setSaveError(describeError(failure));
    } finally {
      setBusy(false);
    }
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
          <div class="form-actions">
            <SubmitButton busy={busy} disabled={wanted === stored}>
              Save
            </SubmitButton>
          </div>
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
  const [requestError, setRequestError] = useState('');
  const [done, setDone] = useState('');
  const [busy, setBusy] = useState(false);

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
    setRequestError('');
    setDone('');
    if (!hostname.trim()) {
      setRequestError('Enter the host name the panel is reached at.');
      return;
    }
    setBusy(true);
    try {
      const answer = await api<{ message: string; cert: PanelCert | null }>('/admin/panel-ssl', {
        method: 'POST',
        body: { hostname, email },
      });
      setDone(answer.message);
      await load();
    } catch (failure) {
      setRequestError(describeError(failure));
    } finally {
      setBusy(false);
    }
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
          <div class="form-actions">
            <SubmitButton busy={busy}>Request certificate</SubmitButton>
          </div>
        </Form>
      )}
    </Card>
  );
}

function Upcoming({ title, text }: { title: string; text: string }) {
  return (
    <Card title={title}>
      <p class="muted">{text}</p>
      <p class="placeholder-inline">Not available yet</p>
    </Card>
  );
}

export function SettingsScreen() {
  return (
    <>
      <PageHeader title="Panel settings" description="How people reach and log in to this panel." />
      <div class="stack">
        <TwoFactorPolicyCard />
        <PanelCertificateCard />
        <Upcoming title="Time zone" text="The server's time zone, used for schedules and logs." />
        <Upcoming title="MariaDB" text="The database server the hosting accounts use." />
      </div>
    </>
  );
}
