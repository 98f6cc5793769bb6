import '@fontsource-variable/inter/wght.css';
import './styles/tokens.css';
import './styles/base.css';
import { render } from 'preact';
import { forgetStoredCredentials } from './api';
import { App } from './app';

forgetStoredCredentials();
const root = document.getElementById('app');
if (root) {
  render(<App />, root);
}
