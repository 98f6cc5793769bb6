// The file editor page of both areas: one text file of the account's home (the path in the page
// address) in the code editor. The panel opens files of up to 2 MB; its refusal is shown as given.
import { useEffect, useState } from 'preact/hooks';
import { filesPath, saveFile, type FileContent, type FileScope } from '../api';
import { Link, navigate, usePath, useSearch } from '../router';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Card, Notice, PageHeader } from '../ui/components';
import { confirmAction } from '../ui/dialogs';
import { CodeEditor, languageForFile } from '../ui/code-editor';
import { Loaded, useLoad } from '../ui/load';
import { areaOf, baseName, folderPage, normalPath, parentOf, scopeOf, type FileArea } from './file-paths';
import { failedOutcome, OutcomeNotice, type Outcome } from './hosting';
import './files.css';

interface EditorProps {
  scope: FileScope;
  path: string;
  initial: string;
  onChanged: (changed: boolean) => void;
}

function Editor({ scope, path, initial, onChanged }: EditorProps) {
  const [text, setText] = useState(initial);
  const [saved, setSaved] = useState(initial);
  const { busy, message: outcome, run } = useAction<Outcome>();
  const changed = text !== saved;

  // Leaving the page (reload, another address) with changes not saved asks first.
  useEffect(() => {
    onChanged(changed);
    if (!changed) {
      return undefined;
    }
    const warn = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', warn);
    return () => window.removeEventListener('beforeunload', warn);
  }, [changed]);

  const save = () =>
    run(
      async () => {
        const answer = await saveFile(scope, path, text);
        setSaved(text);
        return { tone: 'success', title: answer.message || 'File saved successfully' };
      },
      { failed: failedOutcome('The file was not saved') },
    );

  return (
    <div
      class="file-editor"
      onKeyDown={(event) => {
        if (event.key === 's' && (event.ctrlKey || event.metaKey)) {
          event.preventDefault();
          // A save already running is not started again.
          void save();
        }
      }}
    >
      <OutcomeNotice outcome={outcome} />
      <div class="file-editor-bar">
        <span class="subtle" role="status">
          {changed ? 'Changes not saved' : 'No unsaved changes'}
        </span>
        <Button busy={busy} onClick={() => void save()}>
          Save
        </Button>
      </div>
      <CodeEditor id="file-editor-text" label={`Contents of ${baseName(path)}`} value={text} onValue={setText} language={languageForFile(baseName(path))} />
    </div>
  );
}

function EditorFor({ area, scope, accountId, path }: { area: FileArea; scope: FileScope; accountId: string; path: string }) {
  const file = useLoad<FileContent>(filesPath(scope, '/content', { path }));
  const folder = parentOf(path);
  const [changed, setChanged] = useState(false);
  const back = folderPage(area, accountId, folder);

  const leave = async (event: Event) => {
    if (!changed) {
      return;
    }
    event.preventDefault();
    const sure = await confirmAction({
      title: 'Leave without saving?',
      message: `The changes to ${baseName(path)} are lost.`,
      confirmLabel: 'Leave',
      danger: true,
    });
    if (sure) {
      navigate(back);
    }
  };
  return (
    <>
      <PageHeader
        title={baseName(path)}
        description={`/${path}`}
        actions={
          <Link class="btn btn-secondary" href={back} onClick={(event) => void leave(event)}>
            Back to folder
          </Link>
        }
      />
      <Card>
        <Loaded loader={file} loadingLabel="Opening the file…" failedTitle="The file could not be opened">
          {(data) => <Editor scope={scope} path={path} initial={typeof data.content === 'string' ? data.content : ''} onChanged={setChanged} />}
        </Loaded>
      </Card>
    </>
  );
}

export function FileEditorScreen() {
  const area = areaOf(usePath());
  const query = new URLSearchParams(useSearch());
  const path = normalPath(query.get('path') ?? '');
  const accountId = area === 'admin' ? query.get('accountId') ?? '' : '';

  if (path === '' || (area === 'admin' && accountId === '')) {
    return (
      <>
        <PageHeader title="File editor" />
        <Notice tone="info" title="No file chosen">
          Open a file from the <Link href={folderPage(area, accountId, '')}>file manager</Link>.
        </Notice>
      </>
    );
  }
  return <EditorFor key={`${accountId}:${path}`} area={area} scope={scopeOf(area, accountId)} accountId={accountId} path={path} />;
}
