import { useState } from 'preact/hooks';
import { api, ApiError, describeError } from '../api';
import { useCurrentMe } from '../layout';
import { Button, Card, describedBy, Field, Notice, PageHeader } from '../ui/components';

const MIN_LENGTH = 12;

interface Errors {
  current?: string;
  next?: string;
  repeat?: string;
  form?: string;
}

// Places a server refusal next to the field it is about.
function placeServerError(message: string): Errors {
  if (message.startsWith('Current password')) {
    return { current: message };
  }
  if (message.startsWith('Password')) {
    return { next: message };
  }
  return { form: message };
}

export function ChangePasswordScreen() {
  const me = useCurrentMe();
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [repeat, setRepeat] = useState('');
  const [errors, setErrors] = useState<Errors>({});
  const [done, setDone] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (event: Event) => {
    event.preventDefault();
    setDone('');
    const problems: Errors = {};
    if (current === '') {
      problems.current = 'Enter your current password';
    }
    if (next === '') {
      problems.next = 'Enter a new password';
    } else if (new TextEncoder().encode(next).length < MIN_LENGTH) {
      // The panel counts bytes, so a shorter phrase of accented letters can still be long enough.
      problems.next = `Password must be at least ${MIN_LENGTH} characters`;
    }
    if (next !== '' && repeat !== next) {
      problems.repeat = 'The two new passwords are not the same';
    }
    setErrors(problems);
    if (Object.keys(problems).length > 0) {
      return;
    }
    setBusy(true);
    try {
      const answer = await api<{ message?: string }>('/auth/password', {
        method: 'PUT',
        body: { currentPassword: current, newPassword: next },
      });
      setCurrent('');
      setNext('');
      setRepeat('');
      setDone(answer.message ?? 'Password updated successfully');
    } catch (failure) {
      setErrors(failure instanceof ApiError ? placeServerError(failure.message) : { form: describeError(failure) });
    } finally {
      setBusy(false);
    }
  };

  const hint = `At least ${MIN_LENGTH} characters. A long phrase is easier to remember and harder to guess.`;
  return (
    <>
      <PageHeader title="Change password" description="Changing your password signs you out everywhere else." />
      <Card>
        {done && (
          <Notice tone="success" title={done}>
            Your other sessions have been signed out.
          </Notice>
        )}
        {errors.form && <Notice tone="error">{errors.form}</Notice>}
        <form onSubmit={submit} noValidate class="form-stack form-narrow">
          {/* Lets password managers file the new password under the right user. */}
          <input type="text" name="username" autocomplete="username" value={me?.username ?? ''} hidden readOnly />
          <Field id="pw-current" label="Current password" error={errors.current}>
            <input
              id="pw-current"
              type="password"
              autocomplete="current-password"
              value={current}
              aria-invalid={errors.current ? 'true' : undefined}
              aria-describedby={describedBy('pw-current', errors.current)}
              onInput={(event) => setCurrent((event.target as HTMLInputElement).value)}
            />
          </Field>
          <Field id="pw-new" label="New password" error={errors.next} hint={hint}>
            <input
              id="pw-new"
              type="password"
              autocomplete="new-password"
              value={next}
              aria-invalid={errors.next ? 'true' : undefined}
              aria-describedby={describedBy('pw-new', errors.next, hint)}
              onInput={(event) => setNext((event.target as HTMLInputElement).value)}
            />
          </Field>
          <Field id="pw-repeat" label="Repeat the new password" error={errors.repeat}>
            <input
              id="pw-repeat"
              type="password"
              autocomplete="new-password"
              value={repeat}
              aria-invalid={errors.repeat ? 'true' : undefined}
              aria-describedby={describedBy('pw-repeat', errors.repeat)}
              onInput={(event) => setRepeat((event.target as HTMLInputElement).value)}
            />
          </Field>
          <div class="form-actions">
            <Button type="submit" busy={busy}>
              Change password
            </Button>
          </div>
        </form>
      </Card>
    </>
  );
}
