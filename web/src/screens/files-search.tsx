// Search by name or content below the folder shown, and replace a text in the files a content
// search found. The server stops at 100 hits and leaves hidden files, node_modules, vendor,
// archives, media and files over 1.5 MB out of content searches.
import { useState } from 'preact/hooks';
import { replaceInFiles, searchFiles, type FileScope, type SearchHit } from '../api';
import { Link } from '../router';
import { useAction } from '../ui/action';
import { Button } from '../ui/button';
import { Card, EmptyState, Notice } from '../ui/components';
import { confirmAction } from '../ui/dialogs';
import { Form, FormActions, TextField } from '../ui/forms';
import { DataTable, type Column } from '../ui/table';
import { editorPage, folderPage, type FileArea } from './file-paths';
import { failedOutcome, OutcomeNotice, type Outcome } from './hosting';

const HIT_LIMIT = 100;

interface SearchPanelProps {
  area: FileArea;
  scope: FileScope;
  accountId: string | undefined;
  folder: string;
  onChanged: () => void;
}

interface Found {
  query: string;
  byName: boolean;
  hits: SearchHit[];
}

// The distinct files of a content search, in the order found.
function hitFiles(hits: SearchHit[]): string[] {
  return [...new Set(hits.filter((hit) => hit.line > 0).map((hit) => hit.path))];
}

export function SearchPanel({ area, scope, accountId, folder, onChanged }: SearchPanelProps) {
  const [query, setQuery] = useState('');
  const [byName, setByName] = useState(false);
  const [problem, setProblem] = useState('');
  const searching = useAction();
  const [found, setFound] = useState<Found | null>(null);
  const [replacement, setReplacement] = useState('');
  const replacing = useAction<Outcome>();
  const outcome = replacing.message;
  const setOutcome = replacing.setMessage;
  // "path: occurrences" of each file the last replacement changed.
  const [replaced, setReplaced] = useState<string[]>([]);

  const search = async () => {
    searching.setMessage(null);
    setOutcome(null);
    setReplaced([]);
    if (query === '') {
      setProblem('Enter the text to look for');
      return;
    }
    await searching.run(async () => {
      const hits = await searchFiles(scope, folder, query, byName);
      setFound({ query, byName, hits: Array.isArray(hits) ? hits : [] });
    });
  };

  // Into every file the search found, or into the one file of a chosen hit.
  const replace = async (files: string[]) => {
    if (!found || files.length === 0) {
      return;
    }
    const sure = await confirmAction({
      title: `Replace in ${files.length} ${files.length === 1 ? 'file' : 'files'}?`,
      message: `"${found.query}" is replaced by "${replacement}" in ${files.length === 1 ? files[0] : 'the files found'}. There is no undo.`,
      confirmLabel: 'Replace',
      danger: true,
    });
    if (!sure) {
      return;
    }
    await replacing.run(
      async () => {
        const answer = await replaceInFiles(scope, folder, found.query, replacement, files);
        const affected = answer.affected ?? [];
        setOutcome({
          tone: affected.length > 0 ? 'success' : 'warning',
          title: answer.message || `Successfully processed ${affected.length} files`,
          text: `${answer.totalReplacements} ${answer.totalReplacements === 1 ? 'replacement' : 'replacements'}.`,
        });
        setFound({ ...found, hits: [] });
        setReplaced(affected.map((item) => `${item.path}: ${item.occurrences}`));
        onChanged();
      },
      { failed: failedOutcome('Nothing was replaced') },
    );
  };

  const columns: Column<SearchHit>[] = [
    {
      key: 'path',
      header: 'Path',
      className: 'col-files-name',
      render: (hit) =>
        hit.path.endsWith('/') ? (
          <Link href={folderPage(area, accountId, hit.path)}>{hit.path}</Link>
        ) : (
          <Link href={editorPage(area, accountId, hit.path)}>{hit.path}</Link>
        ),
      text: (hit) => hit.path,
    },
    { key: 'line', header: 'Line', className: 'col-number', render: (hit) => (hit.line > 0 ? String(hit.line) : '—') },
    { key: 'text', header: 'Text', className: 'col-files-text', render: (hit) => <code class="files-hit">{hit.text}</code>, text: (hit) => hit.text },
  ];
  if (found && !found.byName) {
    columns.push({
      key: 'replace',
      header: 'Replace',
      render: (hit) => (
        <Button variant="secondary" class="btn-small" aria-label={`Replace in ${hit.path} only`} disabled={replacing.busy} onClick={() => void replace([hit.path])}>
          This file only
        </Button>
      ),
    });
  }

  const files = found ? hitFiles(found.hits) : [];
  const where = folder === '' ? 'the home folder' : `/${folder}`;

  return (
    <Card title="Search and replace" id="files-search">
      <Form onSubmit={search} error={searching.message} class="files-search-form">
        <div class="files-search-row">
          <TextField
            id="files-search-query"
            label="Search for"
            value={query}
            onValue={(value) => {
              setQuery(value);
              setProblem('');
            }}
            error={problem}
            hint={`Below ${where}; upper and lower case are treated alike.`}
            autocomplete="off"
            spellcheck={false}
          />
          <fieldset class="files-search-mode">
            <legend>Look in</legend>
            <label>
              <input type="radio" name="files-search-mode" checked={!byName} onChange={() => setByName(false)} /> File contents
            </label>
            <label>
              <input type="radio" name="files-search-mode" checked={byName} onChange={() => setByName(true)} /> File and folder names
            </label>
          </fieldset>
        </div>
        <FormActions submit="Search" busy={searching.busy} />
      </Form>
      <OutcomeNotice outcome={outcome} />
      {replaced.length > 0 && (
        <ul class="files-chosen" aria-label="Changed files">
          {replaced.map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
      )}
      {found && (
        <div class="files-results">
          {found.hits.length >= HIT_LIMIT && (
            <Notice tone="info">The search stopped at {HIT_LIMIT} hits; search a smaller folder or a longer text to see the rest.</Notice>
          )}
          {found.hits.length === 0 ? (
            <EmptyState title={`Nothing found for "${found.query}"`}>Hidden files, node_modules and vendor folders are not searched.</EmptyState>
          ) : (
            <DataTable caption="Search results" rows={found.hits} columns={columns} rowKey={(hit) => `${hit.path}:${hit.line}`} emptyTitle="Nothing found" searchLabel="Filter the results" />
          )}
          {!found.byName && files.length > 0 && (
            <Form onSubmit={() => replace(files)} class="files-replace-form">
              <TextField
                id="files-replacement"
                label={`Replace "${found.query}" with`}
                value={replacement}
                onValue={setReplacement}
                hint="Matching case is replaced where the file has it; otherwise any case. Leave empty to delete the text. Each hit's button replaces in its file only."
                autocomplete="off"
                spellcheck={false}
              />
              <FormActions submit={`Replace in ${files.length} ${files.length === 1 ? 'file' : 'files'}`} variant="danger" busy={replacing.busy} />
            </Form>
          )}
        </div>
      )}
    </Card>
  );
}
