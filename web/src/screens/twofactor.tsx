import { useEffect, useRef, useState } from 'preact/hooks';
import { api, describeError } from '../api';
import { setFlash } from '../flash';
import { Link, navigate } from '../router';
import { homeFor, logout, refreshMe, useMe, type Me } from '../session';
import { useAction } from '../ui/action';
import { AuthFrame } from '../ui/brand';
import { Button } from '../ui/button';
import { Badge, LoadingBlock, Notice } from '../ui/components';
import { confirmAction } from '../ui/dialogs';
import { CodeField, Form, FormActions, hasProblems, SubmitButton, TextField } from '../ui/forms';
import './twofactor.css';

interface Enrolment {
  secret: string;
  uri: string;
  qr?: string;
}

const CODE_HINT = 'The six digits your authenticator app shows for Korvel.';

function validCode(code: string): boolean {
  return /^\d{6}$/.test(code.trim());
}

// Groups of four, each kept whole on one line.
function SecretGroups({ secret }: { secret: string }) {
  const groups = secret.match(/.{1,4}/g) ?? [];
  return (
    <>
      {groups.map((group, index) => (
        <span class="secret-group" key={index}>
          {group}
          {index < groups.length - 1 ? ' ' : ''}
        </span>
      ))}
    </>
  );
}

function EnrolPanel({ me, onEnabled }: { me: Me; onEnabled: () => void }) {
  const [enrolment, setEnrolment] = useState<Enrolment | null>(null);
  const starting = useAction();
  const startError = starting.message;
  const [code, setCode] = useState('');
  const enabling = useAction();
  const codeError = enabling.message ?? '';
  const setCodeError = enabling.setMessage;
  const [copied, setCopied] = useState(false);
  const codeRef = useRef<HTMLInputElement>(null);

  const start = () =>
    starting.run(async () => {
      const answer = await api<Enrolment>('/auth/2fa/setup', { method: 'POST' });
      setEnrolment(answer);
      setCode('');
      setCodeError(null);
    });

  useEffect(() => {
    if (me.twoFactorSetupRequired) {
      void start();
    }
  }, []);

  useEffect(() => {
    if (enrolment) {
      codeRef.current?.focus();
    }
  }, [enrolment]);

  const enable = async () => {
    if (!validCode(code)) {
      setCodeError('Enter the six digits shown in your authenticator app');
      return;
    }
    await enabling.run(
      async () => {
        await api('/auth/2fa/enable', { method: 'POST', body: { otp: code.trim() } });
        onEnabled();
      },
      {
        // A refused code is cleared for the next one.
        failed: (failure) => {
          setCode('');
          return describeError(failure);
        },
      },
    );
  };

  const copySecret = async () => {
    if (!enrolment) {
      return;
    }
    try {
      await navigator.clipboard.writeText(enrolment.secret);
      setCopied(true);
    } catch {
      setCopied(false);
    }
  };

  if (!enrolment) {
    return (
      <section class="tf-section" aria-labelledby="tf-enrol-title">
        <h2 id="tf-enrol-title" class="section-title">
          Turn on two-factor login
        </h2>
        <p class="muted">
          After your password, Korvel will also ask for a six-digit code from an authenticator app on your phone
          (for example Aegis, Google Authenticator or 1Password). Someone who learns your password still cannot log in.
        </p>
        {startError && <Notice tone="error">{startError}</Notice>}
        {starting.busy ? (
          <LoadingBlock label="Preparing your secret…" />
        ) : (
          <Button onClick={() => void start()}>Set up two-factor login</Button>
        )}
      </section>
    );
  }

  return (
    <section class="tf-section" aria-labelledby="tf-enrol-title">
      <h2 id="tf-enrol-title" class="section-title">
        Scan the code with your authenticator app
      </h2>
      <ol class="steps">
        <li>Open your authenticator app and add a new account.</li>
        <li>Scan the QR code, or type the secret key by hand.</li>
        <li>Enter the six-digit code the app then shows.</li>
      </ol>
      <div class="tf-enrol">
        {enrolment.qr ? (
          <img class="qr" src={enrolment.qr} width={200} height={200} alt="QR code to add Korvel to your authenticator app" />
        ) : (
          <p class="muted">The QR image could not be drawn; use the secret key instead.</p>
        )}
        <div class="tf-secret">
          <span class="label" id="tf-secret-label">
            Secret key
          </span>
          <code class="secret" aria-labelledby="tf-secret-label" data-secret={enrolment.secret}>
            <SecretGroups secret={enrolment.secret} />
          </code>
          <Button variant="secondary" class="btn-small" onClick={() => void copySecret()}>
            {copied ? 'Copied' : 'Copy key'}
          </Button>
        </div>
      </div>
      <Form onSubmit={enable}>
        <CodeField
          id="tf-enable-code"
          value={code}
          onValue={(v) => {
            setCode(v);
            setCodeError(null);
          }}
          error={codeError}
          hint={CODE_HINT}
          inputRef={codeRef}
        />
        <div class="form-actions">
          <SubmitButton busy={enabling.busy}>Turn on two-factor login</SubmitButton>
          <Button variant="ghost" onClick={() => void start()} disabled={starting.busy}>
            Start again with a new key
          </Button>
        </div>
      </Form>
    </section>
  );
}

function SkipPanel() {
  const [password, setPassword] = useState('');
  const { busy, message: error, setMessage: setError, run } = useAction();

  const skip = async () => {
    if (password === '') {
      setError('Enter your password to skip');
      return;
    }
    await run(async () => {
      const answer = await api<{ message?: string }>('/auth/2fa/skip', { method: 'POST', body: { password } });
      setFlash({ tone: 'info', text: answer.message ?? 'Two-factor login skipped.' });
      await refreshMe();
      navigate('/admin/', { replace: true });
    });
  };

  return (
    <section class="tf-section tf-skip" aria-labelledby="tf-skip-title">
      <h2 id="tf-skip-title" class="section-title">
        Not now?
      </h2>
      <p class="muted">
        Skipping turns off the two-factor requirement for all administrators. You can turn two-factor login on later
        from this page, and the requirement back on in Panel settings.
      </p>
      <Form onSubmit={skip}>
        <TextField
          id="tf-skip-password"
          label="Your password"
          type="password"
          autocomplete="current-password"
          value={password}
          onValue={(v) => {
            setPassword(v);
            setError(null);
          }}
          error={error ?? undefined}
        />
        <FormActions submit="Skip for now" variant="secondary" busy={busy} />
      </Form>
    </section>
  );
}

function DisablePanel({ me, onDisabled }: { me: Me; onDisabled: () => void }) {
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const { busy, message, setMessage: setErrors, run } = useAction<{ password?: string; code?: string; form?: string }>();
  const errors = message ?? {};

  const disable = async () => {
    const problems: typeof errors = {};
    if (password === '') {
      problems.password = 'Enter your password';
    }
    if (!validCode(code)) {
      problems.code = 'Enter the six digits shown in your authenticator app';
    }
    setErrors(problems);
    if (hasProblems(problems)) {
      return;
    }
    const sure = await confirmAction({
      title: 'Turn off two-factor login?',
      message: 'Your account will then be protected by your password alone.',
      confirmLabel: 'Turn off',
      danger: true,
    });
    if (!sure) {
      return;
    }
    await run(
      async () => {
        await api('/auth/2fa/disable', { method: 'POST', body: { password, otp: code.trim() } });
        setPassword('');
        setCode('');
        onDisabled();
      },
      {
        failed: (failure) => {
          setCode('');
          return { form: describeError(failure) };
        },
      },
    );
  };

  return (
    <section class="tf-section" aria-labelledby="tf-disable-title">
      <h2 id="tf-disable-title" class="section-title">
        Turn off two-factor login
      </h2>
      {me.twoFactorRequired && (
        <Notice tone="warning">
          Two-factor login is required for administrators on this panel. Turn the requirement off in Panel settings first.
        </Notice>
      )}
      <Form onSubmit={disable} error={errors.form}>
        <TextField id="tf-disable-password" label="Password" type="password" autocomplete="current-password" value={password} onValue={setPassword} error={errors.password} />
        <CodeField id="tf-disable-code" value={code} onValue={setCode} error={errors.code} hint={CODE_HINT} />
        <FormActions submit="Turn off two-factor login" variant="danger" busy={busy} />
      </Form>
    </section>
  );
}

export function TwoFactorScreen() {
  const state = useMe();
  const [notice, setNotice] = useState<{ tone: 'success' | 'info'; text: string } | null>(null);

  useEffect(() => {
    document.title = 'Two-factor login · Korvel';
  }, []);

  useEffect(() => {
    if (state.status === 'anonymous') {
      navigate('/login/', { replace: true });
    }
  }, [state.status]);

  if (state.status === 'loading' || state.status === 'anonymous') {
    return (
      <AuthFrame wide>
        <LoadingBlock />
      </AuthFrame>
    );
  }
  if (state.status === 'error') {
    return (
      <AuthFrame wide>
        <Notice tone="error" title="The panel did not answer">
          {state.message}
        </Notice>
      </AuthFrame>
    );
  }

  const { me } = state;
  const required = me.twoFactorSetupRequired;
  const home = homeFor({ role: me.role });

  if (me.impersonating) {
    return (
      <AuthFrame wide>
        <h1 class="auth-title">Two-factor login</h1>
        <Notice tone="info" title="You are acting as a client">
          Two-factor settings belong to your own administrator log-in. Go back to the administrator area first.
        </Notice>
        <p class="auth-back">
          <Link href={home}>← Back to the client dashboard</Link>
        </p>
      </AuthFrame>
    );
  }

  const afterEnable = async () => {
    const next = await refreshMe();
    if (required && next.status === 'ready') {
      setFlash({ tone: 'success', text: 'Two-factor authentication enabled' });
      navigate(homeFor(next.me), { replace: true });
      return;
    }
    setNotice({ tone: 'success', text: 'Two-factor authentication enabled' });
  };

  const afterDisable = async () => {
    await refreshMe();
    setNotice({ tone: 'info', text: 'Two-factor authentication disabled' });
  };

  return (
    <AuthFrame wide>
      <div class="tf-header">
        <h1 class="auth-title">Two-factor login</h1>
        {me.twoFactorEnabled ? <Badge tone="success">On</Badge> : <Badge tone="warning">Off</Badge>}
      </div>
      {required && (
        <Notice tone="info" title="Set up two-factor login to continue">
          This panel asks every administrator to protect their log-in with a one-time code.
        </Notice>
      )}
      {notice && <Notice tone={notice.tone}>{notice.text}</Notice>}
      {me.twoFactorEnabled ? (
        <>
          <p class="muted">Each log-in asks for a code from your authenticator app after your password.</p>
          <DisablePanel me={me} onDisabled={() => void afterDisable()} />
        </>
      ) : (
        <EnrolPanel key={me.id} me={me} onEnabled={() => void afterEnable()} />
      )}
      {required && me.role === 'superadmin' && !me.twoFactorEnabled && <SkipPanel />}
      {!required && (
        <p class="auth-back">
          <Link href={home}>← Back to the dashboard</Link>
        </p>
      )}
      {required && (
        <p class="auth-back">
          <button type="button" class="link-button" onClick={() => void logout()}>
            Log out
          </button>
        </p>
      )}
    </AuthFrame>
  );
}

