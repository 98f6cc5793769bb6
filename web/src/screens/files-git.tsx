// Git on the folder the file manager shows: the fixed git actions, a command box that runs in the
// folder as the account's user, the stored repository address, user and token of this checkout,
// and its deploy key. Everything git prints is shown as text.
import { useEffect, useState } from 'preact/hooks';
import {
  deployKey,
  describeError,
  gitCredentials,
  runGit,
  saveGitCredentials,
  type DeployKey,
  type GitActionName,
  type GitActionRequest,
  type GitAnswer,
  type GitCredentials,
} from '../api';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Card, LoadingBlock, Notice } from '../ui/components';
import { Field, Form, FormActions, TextField } from '../ui/forms';
import type { FileArea } from './file-paths';

const MASKED_TOKEN = '****';
const COMMAND_LIMIT = 4000;

interface ActionButton {
  action: GitActionName;
  label: string;
  // What the action reads from the form.
  uses?: 'branch' | 'url';
}

const ACTIONS: ActionButton[] = [
  { action: 'status', label: 'Status' },
  { action: 'log', label: 'Log' },
  { action: 'branches', label: 'Branches' },
  { action: 'fetch', label: 'Fetch' },
  { action: 'pull', label: 'Pull', uses: 'branch' },
  { action: 'push', label: 'Push', uses: 'branch' },
  { action: 'checkout', label: 'Checkout', uses: 'branch' },
  { action: 'clone', label: 'Clone', uses: 'url' },
  { action: 'init', label: 'Init' },
];

interface Run {
  title: string;
  answer: GitAnswer;
}

interface GitPanelProps {
  area: FileArea;
  accountId: string;
  folder: string;
  onChanged: () => void;
}

function RunOutput({ run }: { run: Run }) {
  const { answer } = run;
  const notRepo = answer.error === 'not_a_repo';
  return (
    <section class="git-output" aria-label="Git output">
      <p class="git-output-title">
        <code>{run.title}</code>
      </p>
      {notRepo && <Notice tone="info">{answer.output}</Notice>}
      {!notRepo && answer.error && (
        <Notice tone="error" title="The command failed">
          {answer.error}
        </Notice>
      )}
      {!notRepo && <pre class="git-output-text">{answer.output || '(no output)'}</pre>}
    </section>
  );
}

function CredentialsForm({ area, accountId, folder }: { area: FileArea; accountId: string; folder: string }) {
  const [saved, setSaved] = useState<GitCredentials | null>(null);
  const [loadError, setLoadError] = useState('');
  const [draft, setDraft] = useState<GitCredentials>({ repoUrl: '', gitUser: '', gitToken: '' });
  const { busy, message: formError, setMessage: setFormError, run } = useAction();
  const [message, setMessage] = useState('');

  useEffect(() => {
    let current = true;
    gitCredentials(area, accountId, folder)
      .then((answer) => {
        if (current) {
          setSaved(answer);
          setDraft({ repoUrl: answer.repoUrl ?? '', gitUser: answer.gitUser ?? '', gitToken: answer.gitToken ?? '' });
        }
      })
      .catch((failure: unknown) => current && setLoadError(describeError(failure)));
    return () => {
      current = false;
    };
  }, [area, accountId, folder]);

  const set = (key: keyof GitCredentials) => (value: string) => {
    setDraft((current) => ({ ...current, [key]: value }));
    setMessage('');
  };

  const save = async () => {
    setFormError(null);
    setMessage('');
    await run(async () => {
      const answer = await saveGitCredentials(area, accountId, folder, {
        repoUrl: draft.repoUrl.trim(),
        gitUser: draft.gitUser.trim(),
        gitToken: draft.gitToken.trim(),
      });
      const refreshed = await gitCredentials(area, accountId, folder);
      setSaved(refreshed);
      setDraft({ repoUrl: refreshed.repoUrl ?? '', gitUser: refreshed.gitUser ?? '', gitToken: refreshed.gitToken ?? '' });
      setMessage(answer.message || 'Git credentials saved successfully');
    });
  };

  if (loadError) {
    return (
      <Notice tone="error" title="The stored credentials could not be read">
        {loadError}
      </Notice>
    );
  }
  if (!saved) {
    return <LoadingBlock label="Loading the stored credentials…" />;
  }
  const hasToken = saved.gitToken === MASKED_TOKEN;
  return (
    <Form onSubmit={save} error={formError} class="git-credentials">
      {message && <Notice tone="success">{message}</Notice>}
      <TextField
        id="git-repo-url"
        label="Repository URL"
        value={draft.repoUrl}
        onValue={set('repoUrl')}
        hint="https://… (with the token below) or an SSH remote such as git@github.com:org/repo.git (with the deploy key). Empty clears it."
        autocomplete="off"
        autocapitalize="none"
        spellcheck={false}
      />
      <TextField id="git-user" label="Git user name" value={draft.gitUser} onValue={set('gitUser')} autocomplete="off" spellcheck={false} />
      <TextField
        id="git-token"
        label="Access token"
        type="password"
        value={draft.gitToken}
        onValue={set('gitToken')}
        hint={hasToken ? 'A token is stored and shown as ****; leave it to keep it, or type a new one.' : 'For https remotes; stored encrypted and never shown again.'}
        autocomplete="new-password"
        spellcheck={false}
      />
      <FormActions submit="Save credentials" busy={busy} />
    </Form>
  );
}

function DeployKeyBox({ area, accountId, folder }: { area: FileArea; accountId: string; folder: string }) {
  const [key, setKey] = useState<DeployKey | null>(null);
  const { busy, message: error, run } = useAction();
  const [copied, setCopied] = useState('');

  const fetchKey = () =>
    run(async () => {
      setKey(await deployKey(area, accountId, folder));
    });

  const copy = async () => {
    if (!key) {
      return;
    }
    try {
      await navigator.clipboard.writeText(key.publicKey);
      setCopied('Copied to the clipboard');
    } catch {
      document.querySelector<HTMLTextAreaElement>('#git-deploy-key')?.select();
      setCopied('Selected: press Ctrl+C to copy');
    }
  };

  return (
    <div class="git-deploy">
      {error && <Notice tone="error">{error}</Notice>}
      {!key ? (
        <Button variant="secondary" busy={busy} onClick={() => void fetchKey()}>
          Show deploy key
        </Button>
      ) : (
        <>
          <Field id="git-deploy-key" label="Public deploy key" hint={key.help}>
            <textarea id="git-deploy-key" class="input git-key" readOnly rows={3} spellcheck={false} aria-describedby="git-deploy-key-hint" value={key.publicKey} />
          </Field>
          <div class="form-actions">
            <Button variant="secondary" class="btn-small" onClick={() => void copy()}>
              Copy key
            </Button>
            {copied && (
              <span class="subtle" role="status">
                {copied}
              </span>
            )}
          </div>
        </>
      )}
    </div>
  );
}

export function GitPanel({ area, accountId, folder, onChanged }: GitPanelProps) {
  const [branch, setBranch] = useState('');
  const [repoUrl, setRepoUrl] = useState('');
  const [command, setCommand] = useState('');
  const [commandProblem, setCommandProblem] = useState('');
  // Each git button runs under its own key; the others are disabled while one runs.
  const git = useAction();
  const running = git.running[0] ?? '';
  const [run, setRun] = useState<Run | null>(null);
  const where = folder === '' ? 'the home folder' : `/${folder}`;

  if (accountId === '') {
    return (
      <Card title="Git" id="files-git">
        <Notice tone="error">The hosting account of this session is not known; log in again.</Notice>
      </Card>
    );
  }

  const start = (key: string, title: string, request: GitActionRequest) =>
    git.run(
      async () => {
        const answer = await runGit(area, accountId, request);
        setRun({ title, answer });
        // Clone, pull, checkout and commands change files in the folder shown.
        onChanged();
      },
      { key },
    );

  const action = (button: ActionButton) => {
    const request: GitActionRequest = { action: button.action, path: folder };
    let title = `git ${button.action === 'branches' ? 'branch -a' : button.action}`;
    if (button.uses === 'branch' && branch.trim() !== '') {
      request.branch = branch.trim();
      title += ` ${branch.trim()}`;
    }
    if (button.uses === 'url' && repoUrl.trim() !== '') {
      request.repoUrl = repoUrl.trim();
      title += ` ${repoUrl.trim()}`;
    }
    void start(button.action, title, request);
  };

  const runCommand = async () => {
    if (command.trim() === '') {
      setCommandProblem('Enter a command');
      return;
    }
    if (new TextEncoder().encode(command).length > COMMAND_LIMIT) {
      setCommandProblem(`A command can be at most ${COMMAND_LIMIT} bytes`);
      return;
    }
    await start('terminal', `$ ${command}`, { action: 'terminal', path: folder, command });
  };

  return (
    <Card title="Git" id="files-git">
      <p class="subtle git-where">
        Runs in {where} as the account&apos;s user.
      </p>
      <section class="git-section" aria-labelledby="git-actions-title">
        <h3 id="git-actions-title" class="git-section-title">
          Actions
        </h3>
        <div class="field-pair">
          <TextField id="git-branch" label="Branch" value={branch} onValue={setBranch} hint="For pull, push and checkout; pull and push use the current branch when empty." autocomplete="off" spellcheck={false} />
          <TextField id="git-clone-url" label="Clone from" value={repoUrl} onValue={setRepoUrl} hint="For clone into this (empty) folder; the stored repository URL when empty." autocomplete="off" spellcheck={false} />
        </div>
        <div class="git-buttons" role="group" aria-label="Git actions">
          {ACTIONS.map((button) => (
            <Button
              key={button.action}
              variant="secondary"
              class="btn-small"
              busy={git.isRunning(button.action)}
              disabled={running !== '' && running !== button.action}
              onClick={() => action(button)}
            >
              {button.label}
            </Button>
          ))}
        </div>
      </section>
      <section class="git-section" aria-labelledby="git-terminal-title">
        <h3 id="git-terminal-title" class="git-section-title">
          Terminal
        </h3>
        <Form onSubmit={runCommand}>
          <Field id="git-command" label="Command" error={commandProblem} hint="Runs through the shell in this folder, with the account's permissions.">
            <textarea
              id="git-command"
              class="input git-command"
              rows={2}
              spellcheck={false}
              value={command}
              aria-invalid={commandProblem ? 'true' : undefined}
              aria-describedby={commandProblem ? 'git-command-error' : 'git-command-hint'}
              onInput={(event) => {
                setCommand((event.target as HTMLTextAreaElement).value);
                setCommandProblem('');
              }}
              onKeyDown={(event) => {
                if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
                  event.preventDefault();
                  void runCommand();
                }
              }}
            />
          </Field>
          <FormActions submit="Run command" busy={git.isRunning('terminal')} disabled={running !== '' && running !== 'terminal'} />
        </Form>
      </section>
      {git.message && <Notice tone="error">{git.message}</Notice>}
      {run && <RunOutput run={run} />}
      <section class="git-section" aria-labelledby="git-credentials-title">
        <h3 id="git-credentials-title" class="git-section-title">
          Stored credentials
        </h3>
        <CredentialsForm area={area} accountId={accountId} folder={folder} />
      </section>
      <section class="git-section" aria-labelledby="git-deploy-title">
        <h3 id="git-deploy-title" class="git-section-title">
          Deploy key
        </h3>
        <DeployKeyBox area={area} accountId={accountId} folder={folder} />
      </section>
    </Card>
  );
}
