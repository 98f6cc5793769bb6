import { useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError, describeError, otpRequired } from '../api';
import { navigate } from '../router';
import { forgetMe, homeFor, type LoginUser } from '../session';
import { AuthFrame } from '../ui/brand';
import { Button, describedBy, Field, Notice } from '../ui/components';

export function LoginScreen() {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [otp, setOtp] = useState('');
  const [askCode, setAskCode] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [fieldErrors, setFieldErrors] = useState<{ username?: string; password?: string; otp?: string }>({});
  const codeInput = useRef<HTMLInputElement>(null);
  const userInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    document.title = 'Log in · Korvel';
    userInput.current?.focus();
  }, []);

  useEffect(() => {
    if (askCode) {
      codeInput.current?.focus();
    }
  }, [askCode]);

  const submit = async (event: Event) => {
    event.preventDefault();
    const problems: typeof fieldErrors = {};
    if (username.trim() === '') {
      problems.username = 'Enter your user name';
    }
    if (password === '') {
      problems.password = 'Enter your password';
    }
    if (askCode && !/^\d{6}$/.test(otp.trim())) {
      problems.otp = 'Enter the six digits shown in your authenticator app';
    }
    setFieldErrors(problems);
    setError('');
    if (Object.keys(problems).length > 0) {
      return;
    }
    setBusy(true);
    try {
      const answer = await api<{ user: LoginUser }>('/auth/login', {
        method: 'POST',
        body: { username, password, otp: askCode ? otp.trim() : '' },
      });
      forgetMe();
      navigate(homeFor(answer.user), { replace: true });
    } catch (failure) {
      if (failure instanceof ApiError && otpRequired(failure.body)) {
        if (askCode) {
          setFieldErrors({ otp: failure.message });
          setOtp('');
          codeInput.current?.focus();
        } else {
          setAskCode(true);
        }
      } else {
        setError(describeError(failure));
      }
    } finally {
      setBusy(false);
    }
  };

  const startOver = () => {
    setAskCode(false);
    setOtp('');
    setPassword('');
    setFieldErrors({});
    setError('');
  };

  return (
    <AuthFrame>
      <h1 class="auth-title">{askCode ? 'Two-factor check' : 'Log in to Korvel'}</h1>
      <p class="auth-subtitle">
        {askCode
          ? 'Open your authenticator app and enter the current code for Korvel.'
          : 'Manage your hosting accounts, sites and server.'}
      </p>
      {error && <Notice tone="error">{error}</Notice>}
      <form onSubmit={submit} noValidate class="form-stack">
        {!askCode && (
          <>
            <Field id="login-username" label="User name" error={fieldErrors.username}>
              <input
                id="login-username"
                ref={userInput}
                name="username"
                autocomplete="username"
                autocapitalize="none"
                spellcheck={false}
                value={username}
                aria-invalid={fieldErrors.username ? 'true' : undefined}
                aria-describedby={describedBy('login-username', fieldErrors.username)}
                onInput={(event) => setUsername((event.target as HTMLInputElement).value)}
              />
            </Field>
            <Field id="login-password" label="Password" error={fieldErrors.password}>
              <input
                id="login-password"
                name="password"
                type="password"
                autocomplete="current-password"
                value={password}
                aria-invalid={fieldErrors.password ? 'true' : undefined}
                aria-describedby={describedBy('login-password', fieldErrors.password)}
                onInput={(event) => setPassword((event.target as HTMLInputElement).value)}
              />
            </Field>
          </>
        )}
        {askCode && (
          <Field id="login-otp" label="6-digit code" error={fieldErrors.otp}>
            <input
              id="login-otp"
              ref={codeInput}
              name="otp"
              class="input-code"
              inputMode="numeric"
              autocomplete="one-time-code"
              maxLength={6}
              value={otp}
              aria-invalid={fieldErrors.otp ? 'true' : undefined}
              aria-describedby={describedBy('login-otp', fieldErrors.otp)}
              onInput={(event) => setOtp((event.target as HTMLInputElement).value.replace(/\D/g, ''))}
            />
          </Field>
        )}
        <Button type="submit" busy={busy} class="btn-block">
          {askCode ? 'Verify and log in' : 'Log in'}
        </Button>
        {askCode && (
          <button type="button" class="link-button" onClick={startOver}>
            Use another account
          </button>
        )}
      </form>
    </AuthFrame>
  );
}
