// The code editor for site files, php.ini and the file manager: CodeMirror, bundled with the
// interface and loaded on first use. Until it has loaded (or if it cannot load) a plain text area
// holds the same text, so a file can always be read and saved.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { EditorLanguage } from './code-editor-view';
import './code-editor.css';

export type { EditorLanguage };

// The language to highlight for a file name.
export function languageForFile(name: string): EditorLanguage {
  const lower = name.toLowerCase();
  const extension = lower.includes('.') ? lower.slice(lower.lastIndexOf('.') + 1) : '';
  const byExtension: Record<string, EditorLanguage> = {
    php: 'php',
    phtml: 'php',
    html: 'html',
    htm: 'html',
    css: 'css',
    js: 'javascript',
    mjs: 'javascript',
    ts: 'javascript',
    json: 'json',
    sh: 'shell',
    bash: 'shell',
    ini: 'ini',
    conf: 'nginx',
    yml: 'yaml',
    yaml: 'yaml',
  };
  if (lower === '.htaccess' || lower === '.env') {
    return 'ini';
  }
  return byExtension[extension] ?? 'text';
}

interface CodeEditorProps {
  id: string;
  label: string;
  value: string;
  onValue: (text: string) => void;
  language: EditorLanguage;
  readOnly?: boolean;
}

type View = import('@codemirror/view').EditorView;

export function CodeEditor({ id, label, value, onValue, language, readOnly = false }: CodeEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<View | null>(null);
  const latest = useRef(onValue);
  latest.current = onValue;
  const [loaded, setLoaded] = useState(false);
  const initial = useRef(value);
  initial.current = value;

  useEffect(() => {
    let cancelled = false;
    void import('./code-editor-view')
      .then(({ createEditor }) => {
        if (cancelled || !host.current) {
          return;
        }
        view.current = createEditor({
          parent: host.current,
          doc: initial.current,
          language,
          readOnly,
          label,
          onChange: (text) => latest.current(text),
        });
        setLoaded(true);
      })
      .catch(() => {
        // The text area stays in place.
      });
    return () => {
      cancelled = true;
      view.current?.destroy();
      view.current = null;
      setLoaded(false);
    };
  }, [language, readOnly, label]);

  useEffect(() => {
    if (view.current) {
      void import('./code-editor-view').then(({ setEditorText }) => {
        if (view.current) {
          setEditorText(view.current, value);
        }
      });
    }
  }, [value]);

  return (
    <div class="code-editor" id={id} data-loaded={loaded ? 'true' : 'false'}>
      <div ref={host} class="code-editor-host" />
      {!loaded && (
        <textarea
          class="code-editor-fallback"
          aria-label={label}
          spellcheck={false}
          readOnly={readOnly}
          value={value}
          onInput={(event) => onValue(event.currentTarget.value)}
        />
      )}
    </div>
  );
}
