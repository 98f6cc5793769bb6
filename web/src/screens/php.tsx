// The administrator's PHP screens: the PHP versions beside the host's own, each installable in
// the background (the list is read again every few seconds while one installs, and a failed
// installer's output is shown), and the host's one php.ini in the code editor.
import { useEffect, useState } from 'preact/hooks';
import { installPhpVersion, PHP_INI_PATH, PHP_VERSIONS_PATH, savePhpIni, type PhpVersionInfo } from '../api';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Badge, Card, PageHeader } from '../ui/components';
import { CodeEditor } from '../ui/code-editor';
import { Form, FormActions } from '../ui/forms';
import { Loaded, useLoad } from '../ui/load';
import { DataTable, type Column } from '../ui/table';
import { failedOutcome, type Outcome, OutcomeNotice, OutcomeToast } from './hosting';
import './php.css';

const POLL_MS = 4000;
const PHP_INI_LIMIT = 1048576;

function VersionStatus({ status }: { status: string }) {
  switch (status) {
    case 'installed':
      return <Badge tone="success">installed</Badge>;
    case 'installing':
      return <Badge tone="info">installing…</Badge>;
    case 'not_installed':
      return <Badge tone="neutral">not installed</Badge>;
    default:
      return <Badge tone="danger">{status}</Badge>;
  }
}

export function PhpVersionsScreen() {
  const versions = useLoad<PhpVersionInfo[]>(PHP_VERSIONS_PATH);
  const { message: outcome, run, running, isRunning } = useAction<Outcome>();
  // The version whose installation is being started; '' when none.
  const starting = running[0] ?? '';

  const installing = versions.state.status === 'ready' && versions.state.data.some((entry) => entry.status === 'installing');
  useEffect(() => {
    if (!installing) {
      return undefined;
    }
    const timer = window.setInterval(() => void versions.reload(), POLL_MS);
    return () => window.clearInterval(timer);
  }, [installing, versions.reload]);

  const install = async (version: string) => {
    const end = await run(
      async () => {
        const answer = await installPhpVersion(version);
        return { tone: 'success', title: `PHP ${version}: ${answer.message || 'Installation started'}` };
      },
      { key: version, failed: failedOutcome(`PHP ${version} was not installed`) },
    );
    // Started or refused, the list shows what the server now says of the version.
    if (end !== 'skipped') {
      await versions.reload();
    }
  };

  const columns: Column<PhpVersionInfo>[] = [
    { key: 'version', header: 'Version', render: (row) => <strong>PHP {row.version}</strong>, text: (row) => row.version },
    { key: 'status', header: 'Status', render: (row) => <VersionStatus status={row.status} />, text: (row) => row.status },
    { key: 'updated', header: 'Updated', render: (row) => <span class="subtle">{row.updatedAt}</span> },
    {
      key: 'actions',
      header: 'Actions',
      render: (row) =>
        row.status === 'installed' || row.status === 'installing' ? null : (
          <Button
            variant="secondary"
            class="btn-small"
            aria-label={`Install PHP ${row.version}`}
            busy={isRunning(row.version)}
            disabled={starting !== '' && starting !== row.version}
            onClick={() => void install(row.version)}
          >
            {row.status === 'not_installed' ? 'Install' : 'Try again'}
          </Button>
        ),
    },
  ];

  return (
    <>
      <PageHeader
        title="PHP versions"
        description="Versions that sites can run beside the server's own PHP. An installation runs in the background; this list follows it."
      />
      <OutcomeToast outcome={outcome} />
      <Card>
        <Loaded loader={versions} loadingLabel="Loading PHP versions…" failedTitle="The PHP versions could not be loaded">
          {(rows) => (
            <>
              <DataTable caption="PHP versions" rows={rows} columns={columns} rowKey={(row) => row.version} emptyTitle="No PHP versions" />
              {rows
                .filter((row) => row.logError)
                .map((row) => (
                  <section key={row.version} class="php-install-log" aria-label={`Installer output of PHP ${row.version}`}>
                    <h3>Installer output of PHP {row.version}</h3>
                    <pre>{row.logError}</pre>
                  </section>
                ))}
            </>
          )}
        </Loaded>
      </Card>
    </>
  );
}

function PhpIniEditor({ initial }: { initial: string }) {
  const [text, setText] = useState(initial);
  const { busy, message: formError, setMessage: setFormError, run } = useAction();
  const [outcome, setOutcome] = useState<Outcome | null>(null);

  const save = async () => {
    setFormError(null);
    setOutcome(null);
    const size = new TextEncoder().encode(text).length;
    if (text === '') {
      setFormError('The file cannot be empty');
      return;
    }
    if (size > PHP_INI_LIMIT) {
      setFormError(`The file is ${size} bytes; at most ${PHP_INI_LIMIT} bytes can be saved`);
      return;
    }
    await run(async () => {
      const answer = await savePhpIni(text);
      setOutcome({ tone: 'success', title: answer.message || 'php.ini saved' });
    });
  };

  return (
    <>
      <OutcomeNotice outcome={outcome} />
      <Form onSubmit={save} error={formError} class="php-ini-form">
        <CodeEditor id="php-ini" label="php.ini" value={text} onValue={setText} language="ini" />
        <p class="field-hint">PHP checks the file before PHP-FPM restarts with it; a file it refuses is put back as it was.</p>
        <FormActions submit="Save and restart PHP-FPM" busy={busy} />
      </Form>
    </>
  );
}

export function PhpIniScreen() {
  const file = useLoad<{ config: string }>(PHP_INI_PATH);
  return (
    <>
      <PageHeader title="PHP configuration" description="The server's php.ini, shared by every site." />
      <Card>
        <Loaded loader={file} loadingLabel="Loading php.ini…" failedTitle="php.ini could not be read">
          {(answer) => <PhpIniEditor initial={typeof answer.config === 'string' ? answer.config : ''} />}
        </Loaded>
      </Card>
    </>
  );
}
