// The file manager's dialogs: a new file or folder, rename, copy, a new archive, and the
// upload with its progress bars. Each reports what came of it through onDone.
import { useRef, useState } from 'preact/hooks';
import {
  copyEntry,
  createEntry,
  describeError,
  packEntries,
  renameEntry,
  uploadFile,
  type FileItem,
  type FileScope,
} from '../api';
import { useAction } from '../ui/action';
import { Form, FormActions, TextField } from '../ui/forms';
import { Modal } from '../ui/modal';
import { ARCHIVE_ENDINGS, baseName, copyName, formatBytes, isArchiveName, joinPath, normalPath } from './file-paths';
import type { Outcome } from './hosting';

interface DialogProps {
  scope: FileScope;
  folder: string;
  onClose: () => void;
  onDone: (outcome: Outcome) => void;
}

function folderLabel(folder: string): string {
  return folder === '' ? 'the home folder' : `/${folder}`;
}

function nameProblem(name: string): string {
  const clean = name.trim();
  if (clean === '') {
    return 'Enter a name';
  }
  if (clean.includes('/')) {
    return 'A name cannot contain "/"';
  }
  if (clean === '.' || clean === '..') {
    return 'Choose another name';
  }
  return '';
}

interface OneFieldDialogProps {
  title: string;
  description: string;
  field: { id: string; label: string; hint?: string };
  initial: string;
  submit: string;
  onClose: () => void;
  // What is wrong with the value as typed ('' when nothing).
  problemOf: (value: string) => string;
  // Does the work with the value; its answer's words for the outcome.
  act: (value: string) => Promise<string>;
  onDone: (outcome: Outcome) => void;
}

// A dialog that asks for one name or path and acts on it; a refusal shows at the field, the
// server's answer in the form.
function OneFieldDialog(props: OneFieldDialogProps) {
  const [value, setValue] = useState(props.initial);
  const [problem, setProblem] = useState('');
  const { busy, message: formError, setMessage: setFormError, run } = useAction();

  const send = async () => {
    setFormError(null);
    const found = props.problemOf(value);
    setProblem(found);
    if (found) {
      return;
    }
    await run(async () => {
      props.onDone({ tone: 'success', title: await props.act(value) });
    });
  };

  return (
    <Modal title={props.title} description={props.description} onClose={props.onClose}>
      <Form onSubmit={send} error={formError}>
        <TextField
          id={props.field.id}
          label={props.field.label}
          value={value}
          onValue={(next) => {
            setValue(next);
            setProblem('');
          }}
          error={problem}
          hint={props.field.hint}
          autocomplete="off"
          autocapitalize="none"
          spellcheck={false}
        />
        <FormActions onCancel={props.onClose} submit={props.submit} busy={busy} />
      </Form>
    </Modal>
  );
}

export function CreateDialog({ scope, folder, isDir, onClose, onDone }: DialogProps & { isDir: boolean }) {
  const kind = isDir ? 'folder' : 'file';
  return (
    <OneFieldDialog
      title={`New ${kind}`}
      description={`Creates an empty ${kind} in ${folderLabel(folder)}.`}
      field={{ id: 'files-new-name', label: isDir ? 'Folder name' : 'File name' }}
      initial=""
      submit={`Create ${kind}`}
      onClose={onClose}
      onDone={onDone}
      problemOf={nameProblem}
      act={async (name) => {
        const answer = await createEntry(scope, folder, name.trim(), isDir);
        return `${name.trim()}: ${answer.message || 'Created successfully'}`;
      }}
    />
  );
}

// Rename keeps the entry in its folder: the field holds the name alone. An entry of the new name
// is not replaced; the server refuses and its answer shows in the form.
export function RenameDialog({ scope, folder, item, onClose, onDone }: DialogProps & { item: FileItem }) {
  return (
    <OneFieldDialog
      title={`Rename ${item.name}`}
      description={`The new name stays in ${folderLabel(folder)}. An existing file or folder of that name is not replaced.`}
      field={{ id: 'files-new-name', label: 'New name' }}
      initial={item.name}
      submit="Rename"
      onClose={onClose}
      onDone={onDone}
      problemOf={(name) => (name.trim() === item.name ? 'Enter a new name' : nameProblem(name))}
      act={async (name) => {
        const answer = await renameEntry(scope, joinPath(folder, item.name), joinPath(folder, name.trim()));
        return `${item.name}: ${answer.message || 'Renamed successfully'}`;
      }}
    />
  );
}

// Copy asks for the new path inside the home.
export function CopyDialog({ scope, folder, item, onClose, onDone }: DialogProps & { item: FileItem }) {
  const source = joinPath(folder, item.name);
  return (
    <OneFieldDialog
      title={`Copy ${item.name}`}
      description="Folders are copied with everything in them; links inside are left out. An existing folder is merged into."
      field={{ id: 'files-target-path', label: 'Copy to', hint: 'Relative to the home folder.' }}
      initial={joinPath(folder, copyName(item.name, item.isDir))}
      submit="Copy"
      onClose={onClose}
      onDone={onDone}
      problemOf={(target) => {
        const clean = normalPath(target.trim());
        if (clean === '') {
          return 'Enter a path inside the home folder, such as public_html/index.php';
        }
        return clean === source ? 'Choose a path other than the original' : '';
      }}
      act={async (target) => {
        const answer = await copyEntry(scope, source, normalPath(target.trim()));
        return `${item.name}: ${answer.message || 'Copied successfully'}`;
      }}
    />
  );
}

export function ArchiveDialog({ scope, folder, names, onClose, onDone }: DialogProps & { names: string[] }) {
  const [name, setName] = useState(names.length === 1 ? `${names[0]}.zip` : 'archive.zip');
  const [problem, setProblem] = useState('');
  const { busy, message: formError, setMessage: setFormError, run } = useAction();

  const pack = async () => {
    setFormError(null);
    const clean = name.trim();
    if (clean === '' || baseName(clean) === '') {
      setProblem('Enter the archive name, such as site.zip');
      return;
    }
    if (!isArchiveName(clean)) {
      setProblem(`The name must end in ${ARCHIVE_ENDINGS.join(', ')}`);
      return;
    }
    await run(async () => {
      const answer = await packEntries(scope, folder, names, clean);
      onDone({ tone: 'success', title: `${clean}: ${answer.message || 'Archive successfully compressed'}` });
    });
  };

  return (
    <Modal title="Compress" description={`Packs ${names.length === 1 ? names[0] : `${names.length} items`} into one archive in ${folderLabel(folder)}.`} onClose={onClose}>
      <Form onSubmit={pack} error={formError}>
        <TextField
          id="files-archive-name"
          label="Archive name"
          value={name}
          onValue={(value) => {
            setName(value);
            setProblem('');
          }}
          error={problem}
          hint="A name ending in .zip makes a zip archive; .tar.gz or .tgz a compressed tar archive."
          autocomplete="off"
          autocapitalize="none"
          spellcheck={false}
        />
        <ul class="files-chosen" aria-label="Items to compress">
          {names.map((item) => (
            <li key={item}>{item}</li>
          ))}
        </ul>
        <FormActions onCancel={onClose} submit="Compress" busy={busy} />
      </Form>
    </Modal>
  );
}

interface UploadState {
  name: string;
  size: number;
  share: number;
  status: 'waiting' | 'sending' | 'done' | 'failed';
  error?: string;
}

// Sends the chosen files one after another, each with its own progress bar; a failure is shown
// next to its file and the rest still go. The dialog stays open with the results (onDone reports
// them to the screen) until it is closed or more files are chosen.
export function UploadDialog({ scope, folder, onClose, onDone }: DialogProps) {
  const input = useRef<HTMLInputElement>(null);
  const [chosen, setChosen] = useState<File[]>([]);
  const [states, setStates] = useState<UploadState[]>([]);
  const [problem, setProblem] = useState('');
  const { busy, run } = useAction();

  const update = (index: number, change: Partial<UploadState>) =>
    setStates((current) => current.map((state, at) => (at === index ? { ...state, ...change } : state)));

  const send = async () => {
    if (chosen.length === 0) {
      setProblem('Choose one or more files');
      return;
    }
    let sent = 0;
    const failed: string[] = [];
    // Each file's failure is shown next to it, so the run itself does not fail.
    const end = await run(async () => {
      setStates(chosen.map((file) => ({ name: file.name, size: file.size, share: 0, status: 'waiting' })));
      for (const [index, file] of chosen.entries()) {
        update(index, { status: 'sending' });
        try {
          await uploadFile(scope, folder, file, (share) => update(index, { share }));
          update(index, { status: 'done', share: 1 });
          sent += 1;
        } catch (failure) {
          const message = describeError(failure);
          update(index, { status: 'failed', error: message });
          failed.push(`${file.name}: ${message}`);
        }
      }
    });
    if (end === 'skipped') {
      return;
    }
    setChosen([]);
    if (input.current) {
      input.current.value = '';
    }
    if (sent === 0) {
      return;
    }
    onDone(
      failed.length === 0
        ? { tone: 'success', title: sent === 1 ? `${chosen[0].name}: File uploaded successfully` : `${sent} files uploaded successfully` }
        : { tone: 'warning', title: `${sent} of ${chosen.length} files uploaded`, warnings: failed },
    );
  };

  return (
    <Modal title="Upload files" description={`Files go into ${folderLabel(folder)}; a file of the same name there is replaced.`} onClose={onClose}>
      <Form onSubmit={send}>
        <div class={`field${problem ? ' has-error' : ''}`}>
          <label for="files-upload-input">Files to upload</label>
          <input
            id="files-upload-input"
            ref={input}
            type="file"
            multiple
            class="input"
            disabled={busy}
            aria-invalid={problem ? 'true' : undefined}
            aria-describedby={problem ? 'files-upload-input-error' : undefined}
            onChange={(event) => {
              setChosen(Array.from((event.target as HTMLInputElement).files ?? []));
              setStates([]);
              setProblem('');
            }}
          />
          {problem && (
            <p class="field-error" id="files-upload-input-error">
              {problem}
            </p>
          )}
        </div>
        {states.length > 0 && (
          <ul class="files-uploads" aria-label="Uploads">
            {states.map((state, index) => (
              <li key={index} class={`files-upload is-${state.status}`}>
                <div class="files-upload-line">
                  <span class="files-upload-name">{state.name}</span>
                  <span class="subtle">
                    {formatBytes(state.size)} · {state.status === 'failed' ? 'failed' : `${Math.round(state.share * 100)}%`}
                  </span>
                </div>
                <progress max={100} value={Math.round(state.share * 100)} aria-label={`Upload of ${state.name}`} />
                {state.error && (
                  <p class="field-error" role="alert">
                    {state.error}
                  </p>
                )}
              </li>
            ))}
          </ul>
        )}
        <FormActions onCancel={onClose} cancelLabel={states.length > 0 ? 'Close' : 'Cancel'} cancelDisabled={busy} submit="Upload" busy={busy} />
      </Form>
    </Modal>
  );
}
