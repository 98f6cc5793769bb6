import { useEffect, useState } from 'preact/hooks';
import { api, describeError } from '../api';
import { refreshMe } from '../session';
import { Badge, Card, LoadingBlock, Notice, PageHeader } from '../ui/components';
import { confirmAction } from '../ui/dialogs';
import { Form, SubmitButton, Switch } from '../ui/forms';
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
        <Upcoming title="Panel certificate" text="The certificate this panel serves its pages with." />
        <Upcoming title="Time zone" text="The server's time zone, used for schedules and logs." />
        <Upcoming title="MariaDB" text="The database server the hosting accounts use." />
      </div>
    </>
  );
}
