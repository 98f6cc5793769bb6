import { useState } from 'preact/hooks';
import {
  createPackage,
  deletePackage,
  describeError,
  PACKAGES_PATH,
  updatePackage,
  type HostingPackage,
  type PackageFields,
} from '../api';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Card, PageHeader } from '../ui/components';
import { confirmAction } from '../ui/dialogs';
import { Form, FormActions, hasProblems, TextField } from '../ui/forms';
import { Loaded, useLoad } from '../ui/load';
import { Modal } from '../ui/modal';
import { DataTable, type Column } from '../ui/table';
import { formatMB } from '../ui/usage';
import { failedOutcome, type Outcome, OutcomeToast } from './hosting';

// Domains and subdomains treat 0 or less as no limit; the other counts are only shown, and the
// defaults use -1 for "no limit" there too.
export function limitText(value: number | undefined, zeroIsUnlimited: boolean): string {
  const number = Number(value) || 0;
  if (number < 0 || (zeroIsUnlimited && number === 0)) {
    return 'Unlimited';
  }
  return String(number);
}

export function quotaText(megabytes: number | undefined): string {
  return (Number(megabytes) || 0) > 0 ? formatMB(megabytes) : 'Unlimited';
}

export function priceText(price: number | undefined): string {
  return (Number(price) || 0).toFixed(2);
}

type NumberKey = Exclude<keyof PackageFields, 'name'>;
type Draft = Record<keyof PackageFields, string>;
type Problems = Partial<Record<keyof PackageFields | 'form', string>>;

interface NumberField {
  key: NumberKey;
  label: string;
  hint: string;
  decimal?: boolean;
}

const NUMBER_FIELDS: NumberField[] = [
  { key: 'price', label: 'Price', hint: 'Packages are listed cheapest first.', decimal: true },
  { key: 'diskQuotaMB', label: 'Disk space (MB)', hint: '0 for no limit.' },
  { key: 'bandwidthMB', label: 'Bandwidth (MB)', hint: '0 for no limit.' },
  { key: 'maxDomains', label: 'Domains', hint: 'The main domain counts. 0 or -1 for no limit.' },
  { key: 'maxSubdomains', label: 'Subdomains', hint: '0 or -1 for no limit.' },
  { key: 'maxDNSRecords', label: 'DNS records', hint: '-1 for no limit.' },
  { key: 'maxEmails', label: 'E-mail accounts', hint: '-1 for no limit.' },
];

const INTEGER = /^-?\d{1,12}$/;
const DECIMAL = /^-?\d{1,12}(\.\d{1,6})?$/;

function draftOf(pkg: HostingPackage | null): Draft {
  const text = (value: number | undefined) => String(Number(value) || 0);
  return {
    name: pkg?.name ?? '',
    price: pkg ? text(pkg.price) : '0',
    diskQuotaMB: pkg ? text(pkg.diskQuotaMB) : '1024',
    bandwidthMB: pkg ? text(pkg.bandwidthMB) : '10240',
    maxDomains: pkg ? text(pkg.maxDomains) : '1',
    maxSubdomains: pkg ? text(pkg.maxSubdomains) : '5',
    maxDNSRecords: pkg ? text(pkg.maxDNSRecords) : '50',
    maxEmails: pkg ? text(pkg.maxEmails) : '5',
  };
}

// Checks the draft and gives the body to send: every member, since an update writes all of them.
function readDraft(draft: Draft): { fields?: PackageFields; problems: Problems } {
  const problems: Problems = {};
  if (draft.name.trim() === '') {
    problems.name = 'Enter a name for the package';
  }
  const numbers: Partial<Record<NumberKey, number>> = {};
  for (const field of NUMBER_FIELDS) {
    const text = draft[field.key].trim();
    if (!(field.decimal ? DECIMAL : INTEGER).test(text)) {
      problems[field.key] = field.decimal ? 'Enter a number such as 9.99' : 'Enter a whole number';
    } else {
      numbers[field.key] = Number(text);
    }
  }
  if (hasProblems(problems)) {
    return { problems };
  }
  return { fields: { name: draft.name, ...(numbers as Record<NumberKey, number>) }, problems };
}

function PackageDialog({ pkg, onClose, onSaved }: { pkg: HostingPackage | null; onClose: () => void; onSaved: (message: string) => void }) {
  const [draft, setDraft] = useState<Draft>(() => draftOf(pkg));
  const { busy, message, setMessage: setProblems, run } = useAction<Problems>();
  const problems = message ?? {};

  const set = (key: keyof PackageFields) => (value: string) => {
    setDraft((current) => ({ ...current, [key]: value }));
    setProblems((current) => ({ ...current, [key]: undefined }));
  };

  const save = async () => {
    const { fields, problems: found } = readDraft(draft);
    setProblems(found);
    if (!fields) {
      return;
    }
    await run(
      async () => {
        if (pkg) {
          const answer = await updatePackage(pkg.id, fields);
          onSaved(answer.message || `Package ${fields.name} updated`);
        } else {
          const created = await createPackage(fields);
          onSaved(`Package ${created.name ?? fields.name} created`);
        }
      },
      { failed: (failure) => ({ form: describeError(failure) }) },
    );
  };

  return (
    <Modal title={pkg ? `Edit package ${pkg.name}` : 'New package'} onClose={onClose} wide>
      <Form onSubmit={save} error={problems.form}>
        <TextField id="pkg-name" label="Name" value={draft.name} onValue={set('name')} error={problems.name} autocomplete="off" />
        <div class="field-pair">
          {NUMBER_FIELDS.map((field) => (
            <TextField
              key={field.key}
              id={`pkg-${field.key}`}
              label={field.label}
              inputMode={field.decimal ? 'decimal' : 'numeric'}
              value={draft[field.key]}
              onValue={set(field.key)}
              error={problems[field.key]}
              hint={field.hint}
              autocomplete="off"
            />
          ))}
        </div>
        <FormActions onCancel={onClose} submit={pkg ? 'Save package' : 'Create package'} busy={busy} />
      </Form>
    </Modal>
  );
}

export function PackagesScreen() {
  const packages = useLoad<HostingPackage[]>(PACKAGES_PATH);
  // null: closed; 'new': creating; a package: editing it.
  const [editing, setEditing] = useState<HostingPackage | 'new' | null>(null);
  const { message: outcome, setMessage: setOutcome, run, isRunning } = useAction<Outcome>();

  const saved = (message: string) => {
    setEditing(null);
    setOutcome({ tone: 'success', title: message });
    void packages.reload();
  };

  const remove = async (pkg: HostingPackage) => {
    const count = Number(pkg.accountCount) || 0;
    const sure = await confirmAction({
      title: `Delete the package ${pkg.name}?`,
      message:
        count > 0
          ? `${count} ${count === 1 ? 'account uses' : 'accounts use'} this package; move them to another package first.`
          : 'The package is removed from the panel. No account uses it.',
      confirmLabel: 'Delete package',
      danger: true,
    });
    if (!sure) {
      return;
    }
    await run(
      async () => {
        const answer = await deletePackage(pkg.id);
        setOutcome({ tone: 'success', title: answer.message || `Package ${pkg.name} deleted` });
        await packages.reload();
      },
      { key: pkg.id, failed: failedOutcome(`The package ${pkg.name} was not deleted`) },
    );
  };

  const columns: Column<HostingPackage>[] = [
    { key: 'name', header: 'Name', className: 'col-name', render: (row) => <strong>{row.name}</strong>, text: (row) => row.name },
    { key: 'price', header: 'Price', className: 'col-number', render: (row) => priceText(row.price), text: (row) => priceText(row.price) },
    { key: 'disk', header: 'Disk space', render: (row) => quotaText(row.diskQuotaMB) },
    { key: 'bandwidth', header: 'Bandwidth', render: (row) => quotaText(row.bandwidthMB) },
    { key: 'domains', header: 'Domains', className: 'col-number', render: (row) => limitText(row.maxDomains, true) },
    { key: 'subdomains', header: 'Subdomains', className: 'col-number', render: (row) => limitText(row.maxSubdomains, true) },
    { key: 'dns', header: 'DNS records', className: 'col-number', render: (row) => limitText(row.maxDNSRecords, false) },
    { key: 'emails', header: 'E-mail accounts', className: 'col-number', render: (row) => limitText(row.maxEmails, false) },
    { key: 'accounts', header: 'Accounts', className: 'col-number', render: (row) => String(Number(row.accountCount) || 0) },
    {
      key: 'actions',
      header: 'Actions',
      className: 'col-actions',
      render: (row) => (
        <div class="row-actions">
          <Button variant="secondary" class="btn-small" aria-label={`Edit ${row.name}`} onClick={() => setEditing(row)}>
            Edit
          </Button>
          <Button
            variant="danger"
            class="btn-small"
            aria-label={`Delete ${row.name}`}
            busy={isRunning(row.id)}
            onClick={() => void remove(row)}
          >
            Delete
          </Button>
        </div>
      ),
    },
  ];

  return (
    <>
      <PageHeader
        title="Packages"
        description="The limits and price each hosting account is created with. Changing a package changes every account on it."
        actions={<Button onClick={() => setEditing('new')}>New package</Button>}
      />
      <OutcomeToast outcome={outcome} />
      <Card>
        <Loaded loader={packages} loadingLabel="Loading packages…" failedTitle="The packages could not be loaded">
          {(rows) => (
            <DataTable
              caption="Hosting packages"
              rows={rows}
              columns={columns}
              rowKey={(row) => row.id}
              emptyTitle="No packages yet"
              emptyText="Create a package before the first hosting account."
              searchLabel="Search packages"
            />
          )}
        </Loaded>
      </Card>
      {editing && <PackageDialog pkg={editing === 'new' ? null : editing} onClose={() => setEditing(null)} onSaved={saved} />}
    </>
  );
}
