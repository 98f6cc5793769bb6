import { useState } from 'preact/hooks';
import { api, ApiError, describeError } from '../api';
import { useCurrentMe } from '../layout';
import { useAction } from '../ui/action';
import { Card, Notice, PageHeader } from '../ui/components';
import { Form, FormActions, hasProblems, TextField } from '../ui/forms';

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
  const { busy, message, setMessage: setErrors, run } = useAction<Errors>();
  const errors = message ?? {};
  const [done, setDone] = useState('');

  const submit = async () => {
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
    if (hasProblems(problems)) {
      return;
    }
    await run(
      async () => {
        const answer = await api<{ message?: string }>('/auth/password', {
          method: 'PUT',
          body: { currentPassword: current, newPassword: next },
        });
        setCurrent('');
        setNext('');
        setRepeat('');
        setDone(answer.message ?? 'Password updated successfully');
      },
      { failed: (failure) => (failure instanceof ApiError ? placeServerError(failure.message) : { form: describeError(failure) }) },
    );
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
        <Form onSubmit={submit} error={errors.form} class="form-narrow">
          {/* Lets password managers file the new password under the right user. */}
          <input type="text" name="username" autocomplete="username" value={me?.username ?? ''} hidden readOnly />
          <TextField id="pw-current" label="Current password" type="password" autocomplete="current-password" value={current} onValue={setCurrent} error={errors.current} />
          <TextField id="pw-new" label="New password" type="password" autocomplete="new-password" value={next} onValue={setNext} error={errors.next} hint={hint} />
          <TextField id="pw-repeat" label="Repeat the new password" type="password" autocomplete="new-password" value={repeat} onValue={setRepeat} error={errors.repeat} />
          <FormActions submit="Change password" busy={busy} />
        </Form>
      </Card>
    </>
  );
}
