import { useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError, describeError, otpRequired } from '../api';
import { readLoginContext } from '../login-return';
import { navigate } from '../router';
import { forgetMe, homeFor, loadMe, type LoginUser } from '../session';
import { useAction } from '../ui/action';
import { AuthFrame } from '../ui/brand';
import { LoadingBlock, Notice } from '../ui/components';
import { CodeField, Form, hasProblems, SubmitButton, TextField } from '../ui/forms';

interface Problems {
  username?: string;
  password?: string;
  otp?: string;
}

// Where a user goes once logged in: back to the page they were sent here from, unless their
// account must first set up two-factor login.
function destination(user: { role: string; twoFactorSetupRequired?: boolean }, next: string | null): string {
  if (user.twoFactorSetupRequired || !next) {
    return homeFor(user);
  }
  return next;
}

function LoginForm({ next, sessionEnded }: { next: string | null; sessionEnded: boolean }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [otp, setOtp] = useState('');
  const [askCode, setAskCode] = useState(false);
  const { busy, message: error, setMessage: setError, run } = useAction();
  const [problems, setProblems] = useState<Problems>({});
  const codeInput = useRef<HTMLInputElement>(null);
  const userInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    userInput.current?.focus();
  }, []);

  useEffect(() => {
    if (askCode) {
      codeInput.current?.focus();
    }
  }, [askCode]);

  const submit = async () => {
    const found: Problems = {};
    if (!askCode && username.trim() === '') {
      found.username = 'Enter your user name';
    }
    if (!askCode && password === '') {
      found.password = 'Enter your password';
    }
    if (askCode && !/^\d{6}$/.test(otp.trim())) {
      found.otp = 'Enter the six digits shown in your authenticator app';
    }
    setProblems(found);
    setError(null);
    if (hasProblems(found)) {
      return;
    }
    await run(
      async () => {
        const answer = await api<{ user: LoginUser }>('/auth/login', {
          method: 'POST',
          body: { username, password, otp: askCode ? otp.trim() : '' },
        });
        forgetMe();
        navigate(destination(answer.user, next), { replace: true });
      },
      {
        // A password accepted for an account with two-factor login asks for the code next.
        failed: (failure) => {
          if (failure instanceof ApiError && otpRequired(failure.body)) {
            if (askCode) {
              setProblems({ otp: failure.message });
              setOtp('');
            } else {
              setAskCode(true);
            }
            return undefined;
          }
          return describeError(failure);
        },
      },
    );
  };

  const startOver = () => {
    setAskCode(false);
    setOtp('');
    setPassword('');
    setProblems({});
    setError(null);
  };

  return (
    <>
      <h1 class="auth-title">{askCode ? 'Two-factor check' : 'Log in to Korvel'}</h1>
      <p class="auth-subtitle">
        {askCode
          ? 'Open your authenticator app and enter the current code for Korvel.'
          : 'Manage your hosting accounts, sites and server.'}
      </p>
      {sessionEnded && !askCode && (
        <Notice tone="info">Your session has ended. Log in again to go back to the page you were on.</Notice>
      )}
      <Form onSubmit={submit} error={error}>
        {!askCode && (
          <>
            <TextField
              id="login-username"
              label="User name"
              inputRef={userInput}
              name="username"
              autocomplete="username"
              autocapitalize="none"
              spellcheck={false}
              value={username}
              onValue={setUsername}
              error={problems.username}
            />
            <TextField
              id="login-password"
              label="Password"
              type="password"
              name="password"
              autocomplete="current-password"
              value={password}
              onValue={setPassword}
              error={problems.password}
            />
          </>
        )}
        {askCode && <CodeField id="login-otp" name="otp" inputRef={codeInput} value={otp} onValue={setOtp} error={problems.otp} />}
        <SubmitButton busy={busy} class="btn-block">
          {askCode ? 'Verify and log in' : 'Log in'}
        </SubmitButton>
        {askCode && (
          <button type="button" class="link-button" onClick={startOver}>
            Use another account
          </button>
        )}
      </Form>
    </>
  );
}

// A visitor who is already logged in has nothing to do here and goes to their dashboard.
export function LoginScreen() {
  const [context] = useState(readLoginContext);
  const [anonymous, setAnonymous] = useState(false);

  useEffect(() => {
    document.title = 'Log in · Korvel';
    let live = true;
    void loadMe().then((state) => {
      if (!live) {
        return;
      }
      if (state.status === 'ready') {
        navigate(destination(state.me, context.next), { replace: true });
      } else {
        setAnonymous(true);
      }
    });
    return () => {
      live = false;
    };
  }, []);

  return <AuthFrame>{anonymous ? <LoginForm next={context.next} sessionEnded={context.sessionEnded} /> : <LoadingBlock />}</AuthFrame>;
}
