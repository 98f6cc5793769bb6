// MySQL databases and database users of a hosting account, for clients (their own account) and
// administrators (a chosen account, or the whole server for listing, renaming and deleting), with
// the way into phpMyAdmin.
import { useState } from 'preact/hooks';
import {
  ACCOUNTS_PATH,
  changeDatabaseUserPassword,
  createDatabase,
  createDatabaseUser,
  databasesPath,
  deleteDatabase,
  deleteDatabaseUser,
  phpMyAdminSignOn,
  renameDatabase,
  type DatabaseList,
  type DatabaseRow,
  type DatabaseUserRow,
  type HostingAccount,
} from '../api';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Card, PageHeader } from '../ui/components';
import { confirmAction, promptText } from '../ui/dialogs';
import { describedBy, Field, Form, SubmitButton, TextField } from '../ui/forms';
import { Loaded, useLoad } from '../ui/load';
import { DataTable, type Column } from '../ui/table';
import { failedOutcome, type Outcome, OutcomeToast } from './hosting';

const WHOLE_SERVER = 'admin';

function AccountPicker({ value, onValue }: { value: string; onValue: (value: string) => void }) {
  const accounts = useLoad<HostingAccount[]>(ACCOUNTS_PATH);
  const id = 'databases-account';
  const list = accounts.state.status === 'ready' ? accounts.state.data : [];
  return (
    <Field id={id} label="Hosting account">
      <select
        id={id}
        class="input"
        value={value}
        aria-describedby={describedBy(id)}
        onChange={(event) => onValue((event.target as HTMLSelectElement).value)}
      >
        <option value={WHOLE_SERVER}>Whole server</option>
        {list.map((account) => (
          <option key={account.id} value={account.id}>
            {account.username} ({account.domain})
          </option>
        ))}
      </select>
    </Field>
  );
}

// Each form shows its own refusal; starting either clears what an earlier action left on the
// page (onStart) and the other form's refusal, so no old notice stands beside the new result.
function NewDatabaseForms({
  admin,
  accountId,
  prefix,
  onStart,
  onDone,
}: {
  admin: boolean;
  accountId: string;
  prefix: string;
  onStart: () => void;
  onDone: (outcome: Outcome) => void;
}) {
  const [name, setName] = useState('');
  const [user, setUser] = useState('');
  const [password, setPassword] = useState('');
  const database = useAction();
  const account = useAction();

  const addDatabase = () => {
    onStart();
    account.setMessage(null);
    return database.run(async () => {
      const made = await createDatabase(admin, accountId, name);
      setName('');
      onDone({ tone: 'success', title: `Database ${made.name} created` });
    });
  };
  const addUser = () => {
    onStart();
    database.setMessage(null);
    return account.run(async () => {
      const made = await createDatabaseUser(admin, accountId, user, password);
      setUser('');
      setPassword('');
      onDone({ tone: 'success', title: `Database user ${made.username} created` });
    });
  };

  return (
    <div class="field-pair">
      <Card title="New database">
        <Form onSubmit={addDatabase} error={database.message ?? undefined}>
          <TextField id="database-name" label="Database name" value={name} onValue={setName} hint={`Created as ${prefix}<name>.`} autocomplete="off" />
          <SubmitButton busy={database.busy}>Create database</SubmitButton>
        </Form>
      </Card>
      <Card title="New database user">
        <Form onSubmit={addUser} error={account.message ?? undefined}>
          <TextField id="database-user" label="User name" value={user} onValue={setUser} hint={`Created as ${prefix}<name>.`} autocomplete="off" />
          <TextField id="database-password" label="Password" type="password" value={password} onValue={setPassword} hint="At least 10 characters." autocomplete="new-password" />
          <SubmitButton busy={account.busy}>Create user</SubmitButton>
        </Form>
      </Card>
    </div>
  );
}

export function DatabasesScreen() {
  const admin = window.location.pathname.startsWith('/admin/');
  const [accountId, setAccountId] = useState(admin ? WHOLE_SERVER : '');
  const list = useLoad<DatabaseList>(databasesPath(admin, accountId));
  const action = useAction<Outcome>();
  const { message: outcome, setMessage: setOutcome, isRunning } = action;
  const wholeServer = admin && accountId === WHOLE_SERVER;

  const run = (key: string, step: () => Promise<string>, failedTitle: string) =>
    action.run(
      async () => {
        setOutcome({ tone: 'success', title: await step() });
        await list.reload();
      },
      { key, failed: failedOutcome(failedTitle) },
    );

  const rename = async (row: DatabaseRow) => {
    const newName = await promptText({ title: `Rename ${row.name}`, message: 'Tables move to the new name.', label: 'New name', confirmLabel: 'Rename' });
    if (newName) {
      await run(`rename-${row.id}`, async () => (await renameDatabase(admin, accountId, row.id, newName)).message, `${row.name} was not renamed`);
    }
  };
  const dropDatabase = async (row: DatabaseRow) => {
    if (await confirmAction({ title: `Delete the database ${row.name}?`, message: 'Every table in it is lost.', confirmLabel: 'Delete database', danger: true })) {
      await run(`db-${row.id}`, async () => (await deleteDatabase(admin, accountId, row.id)).message, `${row.name} was not deleted`);
    }
  };
  const dropUser = async (row: DatabaseUserRow) => {
    if (await confirmAction({ title: `Delete the user ${row.username}?`, message: 'Sites using it can no longer connect.', confirmLabel: 'Delete user', danger: true })) {
      await run(`user-${row.id}`, async () => (await deleteDatabaseUser(admin, accountId, row.id)).message, `${row.username} was not deleted`);
    }
  };
  const changePassword = async (row: DatabaseUserRow) => {
    const password = await promptText({ title: `New password for ${row.username}`, message: 'At least 10 characters.', label: 'Password', type: 'password', autocomplete: 'new-password', confirmLabel: 'Change password' });
    if (password) {
      await run(`pw-${row.id}`, async () => (await changeDatabaseUserPassword(admin, accountId, row.id, password)).message, 'The password was not changed');
    }
  };
  // Opening phpMyAdmin leaves the last outcome shown unless it fails.
  const openPhpMyAdmin = () =>
    action.run(
      async () => {
        const { url } = await phpMyAdminSignOn(admin && !wholeServer ? accountId : '');
        window.open(url, '_blank', 'noopener');
      },
      { key: 'pma', keepsMessage: true, failed: failedOutcome('phpMyAdmin could not be opened') },
    );

  const databaseColumns: Column<DatabaseRow>[] = [
    { key: 'name', header: 'Database', render: (row) => <strong>{row.name}</strong>, text: (row) => row.name },
    {
      key: 'actions',
      header: 'Actions',
      className: 'col-actions',
      render: (row) => (
        <div class="row-actions">
          <Button variant="secondary" class="btn-small" aria-label={`Rename ${row.name}`} busy={isRunning(`rename-${row.id}`)} onClick={() => void rename(row)}>
            Rename
          </Button>
          <Button variant="danger" class="btn-small" aria-label={`Delete ${row.name}`} busy={isRunning(`db-${row.id}`)} onClick={() => void dropDatabase(row)}>
            Delete
          </Button>
        </div>
      ),
    },
  ];
  const userColumns: Column<DatabaseUserRow>[] = [
    { key: 'username', header: 'User', render: (row) => <strong>{row.username}</strong>, text: (row) => row.username },
    {
      key: 'actions',
      header: 'Actions',
      className: 'col-actions',
      render: (row) => (
        <div class="row-actions">
          <Button variant="secondary" class="btn-small" aria-label={`Change the password of ${row.username}`} busy={isRunning(`pw-${row.id}`)} onClick={() => void changePassword(row)}>
            Password
          </Button>
          <Button variant="danger" class="btn-small" aria-label={`Delete ${row.username}`} busy={isRunning(`user-${row.id}`)} onClick={() => void dropUser(row)}>
            Delete
          </Button>
        </div>
      ),
    },
  ];

  return (
    <>
      <PageHeader
        title="MySQL databases"
        description="Databases and database users are named after the hosting account; each user may use every database of its account."
        actions={
          <Button variant="secondary" busy={isRunning('pma')} onClick={() => void openPhpMyAdmin()}>
            Open phpMyAdmin
          </Button>
        }
      />
      {admin && <AccountPicker value={accountId} onValue={setAccountId} />}
      <OutcomeToast outcome={outcome} />
      <Loaded loader={list} loadingLabel="Loading databases…" failedTitle="The databases could not be loaded">
        {(data) => (
          <>
            {!wholeServer && (
              <NewDatabaseForms
                admin={admin}
                accountId={accountId}
                prefix={data.prefix}
                onStart={() => setOutcome(null)}
                onDone={(done) => {
                  setOutcome(done);
                  void list.reload();
                }}
              />
            )}
            <Card title="Databases">
              <DataTable caption="Databases" rows={data.databases} columns={databaseColumns} rowKey={(row) => row.id} emptyTitle="No databases yet" searchLabel="Search databases" />
            </Card>
            <Card title="Database users">
              <DataTable caption="Database users" rows={data.users} columns={userColumns} rowKey={(row) => row.id} emptyTitle="No database users yet" searchLabel="Search database users" />
            </Card>
          </>
        )}
      </Loaded>
    </>
  );
}
