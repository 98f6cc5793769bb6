// A site's PHP version and WordPress, on both roles' domain screens: the version switch, the
// WordPress installation form (database, user and administrator in one step) and its removal.
import { useState } from 'preact/hooks';
import {
  describeError,
  installWordPress,
  PHP_VERSIONS,
  setPhpVersion,
  uninstallWordPress,
  type DomainEntry,
  type DomainScope,
  type WordPressInstall,
} from '../api';
import { useAction } from '../ui/action';
import { confirmAction } from '../ui/dialogs';
import { describedBy, Field, Form, FormActions, hasProblems, TextField } from '../ui/forms';
import { Modal } from '../ui/modal';
import type { Outcome } from './hosting';

export function PhpVersionDialog({ scope, domain, onClose, onDone }: { scope: DomainScope; domain: DomainEntry; onClose: () => void; onDone: (outcome: Outcome) => void }) {
  const [version, setVersion] = useState(domain.phpVersion || 'default');
  const { busy, message: formError, run } = useAction();
  const id = 'domain-php-version';

  const save = () =>
    run(async () => {
      const answer = await setPhpVersion(scope, domain.id, version);
      onDone({ tone: 'success', title: `${domain.name}: ${answer.message || 'PHP version changed'}` });
    });

  return (
    <Modal title={`PHP version of ${domain.name}`} description="The site is served by the chosen version's PHP-FPM from now on." onClose={onClose}>
      <Form onSubmit={save} error={formError}>
        <Field id={id} label="PHP version" hint="A version that is not installed yet serves nothing until an administrator installs it.">
          <select id={id} class="input" value={version} aria-describedby={describedBy(id, undefined, 'hint')} onChange={(event) => setVersion((event.target as HTMLSelectElement).value)}>
            <option value="default">Server default</option>
            {PHP_VERSIONS.map((v) => (
              <option key={v} value={v}>
                PHP {v}
              </option>
            ))}
          </select>
        </Field>
        <FormActions onCancel={onClose} submit="Change version" busy={busy} />
      </Form>
    </Modal>
  );
}

type WordPressProblems = Partial<Record<keyof WordPressInstall | 'form', string>>;

const ADMIN_USER = /^[A-Za-z0-9_.@-]{1,60}$/;
const NAME_PART = /^[A-Za-z0-9_]+$/;

function byteLength(text: string): number {
  return new TextEncoder().encode(text).length;
}

// A quick check before sending; the server's refusal is shown when it finds more.
export function wordPressProblems(fields: WordPressInstall): WordPressProblems {
  const problems: WordPressProblems = {};
  const required: (keyof WordPressInstall)[] = ['dbName', 'dbUser', 'dbPassword', 'title', 'adminUser', 'adminPassword', 'adminEmail'];
  for (const key of required) {
    if (fields[key] === '') {
      problems[key] = 'Required';
    }
  }
  if (fields.dbName && !NAME_PART.test(fields.dbName.trim())) {
    problems.dbName = 'Letters, digits and _ only';
  }
  if (fields.dbUser && !NAME_PART.test(fields.dbUser.trim())) {
    problems.dbUser = 'Letters, digits and _ only';
  }
  if (fields.dbPassword && byteLength(fields.dbPassword) < 10) {
    problems.dbPassword = 'At least 10 characters';
  }
  if (fields.adminPassword && byteLength(fields.adminPassword) < 12) {
    problems.adminPassword = 'At least 12 characters';
  }
  if (fields.adminUser && !ADMIN_USER.test(fields.adminUser)) {
    problems.adminUser = 'Up to 60 letters, digits and . _ @ -';
  }
  if (fields.title && (byteLength(fields.title) > 100 || /[\r\n]/.test(fields.title))) {
    problems.title = 'One line of at most 100 characters';
  }
  if (fields.adminEmail && !/^[^\s@]+@[^\s@]+$/.test(fields.adminEmail)) {
    problems.adminEmail = 'Enter an e-mail address';
  }
  return problems;
}

function placeWordPressError(message: string): WordPressProblems {
  if (message.startsWith('Database name')) return { dbName: message };
  if (message.startsWith('Database user')) return { dbUser: message };
  if (message.startsWith('Database password')) return { dbPassword: message };
  if (message.startsWith('WordPress admin password')) return { adminPassword: message };
  return { form: message };
}

export function WordPressDialog({ scope, domain, onClose, onDone }: { scope: DomainScope; domain: DomainEntry; onClose: () => void; onDone: (outcome: Outcome) => void }) {
  const [fields, setFields] = useState<WordPressInstall>({
    dbName: 'wp',
    dbUser: 'wp',
    dbPassword: '',
    title: domain.name,
    adminUser: 'admin',
    adminPassword: '',
    adminEmail: '',
  });
  const { busy, message, setMessage: setProblems, run } = useAction<WordPressProblems>();
  const problems = message ?? {};

  const set = (key: keyof WordPressInstall) => (value: string) => {
    setFields((current) => ({ ...current, [key]: value }));
    setProblems((current) => ({ ...current, [key]: undefined, form: undefined }));
  };

  const install = async () => {
    const found = wordPressProblems(fields);
    setProblems(found);
    if (hasProblems(found)) {
      return;
    }
    await run(
      async () => {
        const answer = await installWordPress(scope, domain.id, { ...fields, dbName: fields.dbName.trim(), dbUser: fields.dbUser.trim() });
        onDone({ tone: 'success', title: `${domain.name}: ${answer.message || 'WordPress installed'}` });
      },
      { failed: (failure) => placeWordPressError(describeError(failure)) },
    );
  };

  return (
    <Modal
      title={`Install WordPress on ${domain.name}`}
      description={`Into ${domain.documentRoot}, which must hold no index.php or wp-config.php. The database and its user are named with your account's prefix.`}
      onClose={onClose}
    >
      <Form onSubmit={install} error={problems.form}>
        <TextField id="wp-title" label="Site title" value={fields.title} onValue={set('title')} error={problems.title} autocomplete="off" />
        <TextField id="wp-db-name" label="Database name" value={fields.dbName} onValue={set('dbName')} error={problems.dbName} autocomplete="off" spellcheck={false} />
        <TextField id="wp-db-user" label="Database user" value={fields.dbUser} onValue={set('dbUser')} error={problems.dbUser} autocomplete="off" spellcheck={false} />
        <TextField id="wp-db-password" label="Database password" type="password" value={fields.dbPassword} onValue={set('dbPassword')} error={problems.dbPassword} autocomplete="new-password" hint="At least 10 characters." />
        <TextField id="wp-admin-user" label="Administrator user" value={fields.adminUser} onValue={set('adminUser')} error={problems.adminUser} autocomplete="off" spellcheck={false} />
        <TextField id="wp-admin-password" label="Administrator password" type="password" value={fields.adminPassword} onValue={set('adminPassword')} error={problems.adminPassword} autocomplete="new-password" hint="At least 12 characters." />
        <TextField id="wp-admin-email" label="Administrator e-mail" type="email" value={fields.adminEmail} onValue={set('adminEmail')} error={problems.adminEmail} autocomplete="off" />
        <FormActions onCancel={onClose} submit="Install WordPress" busy={busy} />
      </Form>
    </Modal>
  );
}

// Asks first, then removes the site's WordPress; the outcome for the screen's notice, or null when
// the question was declined.
export async function removeWordPress(scope: DomainScope, domain: DomainEntry): Promise<Outcome | null> {
  const sure = await confirmAction({
    title: `Remove WordPress from ${domain.name}?`,
    message: `Every file in ${domain.documentRoot} is deleted, and the database and database user named in its wp-config.php are dropped. This cannot be undone.`,
    confirmLabel: 'Remove WordPress',
    danger: true,
  });
  if (!sure) {
    return null;
  }
  try {
    const answer = await uninstallWordPress(scope, domain.id);
    return { tone: 'success', title: `${domain.name}: ${answer.message || 'WordPress removed'}` };
  } catch (failure) {
    return { tone: 'error', title: `WordPress was not removed from ${domain.name}`, text: describeError(failure) };
  }
}
