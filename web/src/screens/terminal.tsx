// The root terminal: one shell command at a time, run as root on the server, with a transcript
// of the commands run on this page.
import { useState } from 'preact/hooks';
import { runRootCommand } from '../api';
import { useAction } from '../ui/action';
import { Notice, PageHeader, Card } from '../ui/components';
import { Form, FormActions, TextField } from '../ui/forms';
import './server.css';

const COMMAND_LIMIT = 8000;

interface Entry {
  command: string;
  output: string;
  error: string;
}

export function TerminalScreen() {
  const [command, setCommand] = useState('');
  const [cwd, setCwd] = useState('');
  const { busy, message: problem, setMessage: setProblem, run: start } = useAction();
  const [entries, setEntries] = useState<Entry[]>([]);

  const run = async () => {
    setProblem(null);
    if (command.trim() === '') {
      setProblem('Type a command.');
      return;
    }
    if (new TextEncoder().encode(command).length > COMMAND_LIMIT) {
      setProblem(`A command may have at most ${COMMAND_LIMIT} bytes.`);
      return;
    }
    await start(async () => {
      const result = await runRootCommand(command, cwd.trim());
      setEntries((list) => [...list, { command, output: result.output, error: result.error }]);
      setCommand('');
    });
  };

  return (
    <>
      <PageHeader title="Terminal" description="Runs one shell command as root on this server. Every command is recorded in the audit log." />
      <div class="stack">
        <Card title="Run a command" id="terminal-command">
          <Notice tone="warning">Commands run with full rights over the server. A command ends after five minutes.</Notice>
          <Form onSubmit={run} error={problem}>
            <TextField id="terminal-command-input" label="Command" value={command} onValue={setCommand} inputClass="terminal-input" autocomplete="off" spellcheck={false} />
            <TextField id="terminal-cwd" label="Working folder (optional)" value={cwd} onValue={setCwd} placeholder="/root" autocomplete="off" />
            <FormActions submit="Run" busy={busy} />
          </Form>
        </Card>
        <Card title="Output" id="terminal-output">
          <pre class="terminal-output" role="log" aria-label="Command output" aria-live="polite">
            {entries.length === 0 && 'No commands run yet.'}
            {entries.map((entry, index) => (
              <span key={index}>
                {`$ ${entry.command}\n${entry.output}`}
                {entry.error && `[${entry.error}]\n`}
              </span>
            ))}
          </pre>
        </Card>
      </div>
    </>
  );
}
