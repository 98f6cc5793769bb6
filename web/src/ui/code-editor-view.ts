// The code editor itself (CodeMirror), loaded on first use so that screens without an editor
// never download it. One view per editor element; the caller owns its life.
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { css } from '@codemirror/lang-css';
import { html } from '@codemirror/lang-html';
import { javascript } from '@codemirror/lang-javascript';
import { json } from '@codemirror/lang-json';
import { php } from '@codemirror/lang-php';
import { StreamLanguage, bracketMatching, defaultHighlightStyle, indentOnInput, syntaxHighlighting } from '@codemirror/language';
import { nginx } from '@codemirror/legacy-modes/mode/nginx';
import { properties } from '@codemirror/legacy-modes/mode/properties';
import { shell } from '@codemirror/legacy-modes/mode/shell';
import { yaml } from '@codemirror/legacy-modes/mode/yaml';
import { highlightSelectionMatches, searchKeymap } from '@codemirror/search';
import { EditorState, type Extension } from '@codemirror/state';
import { EditorView, drawSelection, highlightActiveLine, keymap, lineNumbers } from '@codemirror/view';

export type EditorLanguage = 'nginx' | 'php' | 'html' | 'css' | 'javascript' | 'json' | 'shell' | 'ini' | 'yaml' | 'text';

function languageExtension(language: EditorLanguage): Extension {
  switch (language) {
    case 'nginx':
      return StreamLanguage.define(nginx);
    case 'php':
      return php();
    case 'html':
      return html();
    case 'css':
      return css();
    case 'javascript':
      return javascript();
    case 'json':
      return json();
    case 'shell':
      return StreamLanguage.define(shell);
    case 'ini':
      return StreamLanguage.define(properties);
    case 'yaml':
      return StreamLanguage.define(yaml);
    default:
      return [];
  }
}

export interface EditorOptions {
  parent: HTMLElement;
  doc: string;
  language: EditorLanguage;
  readOnly: boolean;
  label: string;
  onChange: (text: string) => void;
}

export function createEditor({ parent, doc, language, readOnly, label, onChange }: EditorOptions): EditorView {
  return new EditorView({
    parent,
    state: EditorState.create({
      doc,
      extensions: [
        lineNumbers(),
        history(),
        drawSelection(),
        indentOnInput(),
        bracketMatching(),
        highlightActiveLine(),
        highlightSelectionMatches(),
        syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
        keymap.of([...defaultKeymap, ...historyKeymap, ...searchKeymap, indentWithTab]),
        languageExtension(language),
        EditorState.readOnly.of(readOnly),
        EditorView.contentAttributes.of({ 'aria-label': label }),
        EditorView.updateListener.of((update) => {
          if (update.docChanged) {
            onChange(update.state.doc.toString());
          }
        }),
      ],
    }),
  });
}

// Replaces the whole text when the caller's value moved away from what the editor holds (a file
// loaded anew), keeping the undo history of the user's own typing otherwise.
export function setEditorText(view: EditorView, text: string) {
  if (view.state.doc.toString() !== text) {
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
  }
}
