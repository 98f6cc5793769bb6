// A new password for someone else's log-in (a client's): typed or generated here, checked with the
// panel's own rules before it is sent, and shown in clear once generated so it can be passed on.
import { useState } from 'preact/hooks';
import { Button } from './button';
import { describedBy, Field } from './forms';
import './password.css';

export const PASSWORD_MIN_BYTES = 12;
export const PASSWORD_MAX_BYTES = 128;
export const PASSWORD_HINT = `${PASSWORD_MIN_BYTES} to ${PASSWORD_MAX_BYTES} characters.`;

// The panel counts bytes, so a shorter phrase of accented letters can still be long enough.
// The texts are the server's own, so a refusal reads the same whichever side found it.
export function passwordProblem(password: string): string {
  const bytes = new TextEncoder().encode(password).length;
  if (bytes < PASSWORD_MIN_BYTES) {
    return `Password must be at least ${PASSWORD_MIN_BYTES} characters`;
  }
  if (bytes > PASSWORD_MAX_BYTES) {
    return 'Password is too long';
  }
  if (/[\0\n\r]/.test(password)) {
    return 'Password contains invalid characters';
  }
  return '';
}

// Letters and digits that cannot be mistaken for one another when read aloud or copied by hand,
// plus a few symbols that need no quoting in a shell or a URL.
const GENERATED_ALPHABET = 'abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789-_.!@%+=';
const GENERATED_LENGTH = 20;

export function generatePassword(length = GENERATED_LENGTH): string {
  const size = GENERATED_ALPHABET.length;
  // Bytes at or above the largest multiple of the alphabet size are drawn again, so every
  // character is equally likely.
  const limit = 256 - (256 % size);
  let out = '';
  const buffer = new Uint8Array(length * 2);
  while (out.length < length) {
    crypto.getRandomValues(buffer);
    for (const byte of buffer) {
      if (byte < limit && out.length < length) {
        out += GENERATED_ALPHABET[byte % size];
      }
    }
  }
  return out;
}

interface NewPasswordFieldProps {
  id: string;
  label?: string;
  value: string;
  onValue: (value: string) => void;
  error?: string;
  hint?: string;
}

export function NewPasswordField({ id, label = 'Password', value, onValue, error, hint = PASSWORD_HINT }: NewPasswordFieldProps) {
  const [visible, setVisible] = useState(false);
  return (
    <Field id={id} label={label} error={error} hint={hint}>
      <div class="password-row">
        <input
          id={id}
          type={visible ? 'text' : 'password'}
          class="input"
          autocomplete="new-password"
          spellcheck={false}
          value={value}
          aria-invalid={error ? 'true' : undefined}
          aria-describedby={describedBy(id, error, hint)}
          onInput={(event) => onValue((event.target as HTMLInputElement).value)}
        />
        <Button
          variant="secondary"
          class="btn-small"
          aria-pressed={visible ? 'true' : 'false'}
          aria-controls={id}
          onClick={() => setVisible(!visible)}
        >
          {visible ? 'Hide' : 'Show'}
        </Button>
        <Button
          variant="secondary"
          class="btn-small"
          aria-controls={id}
          onClick={() => {
            onValue(generatePassword());
            setVisible(true);
          }}
        >
          Generate
        </Button>
      </div>
    </Field>
  );
}
