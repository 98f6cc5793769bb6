import { useEffect } from 'preact/hooks';
import { Link } from '../router';
import { AuthFrame } from '../ui/brand';
import './notfound.css';

export function NotFoundScreen() {
  useEffect(() => {
    document.title = 'Page not found · Korvel';
  }, []);
  return (
    <AuthFrame>
      <p class="error-code" aria-hidden="true">
        404
      </p>
      <h1 class="auth-title">Page not found</h1>
      <p class="auth-subtitle">The address you opened does not exist in this panel. It may have moved, or the link may be mistyped.</p>
      <Link href="/" class="btn btn-primary btn-block">
        Go to my dashboard
      </Link>
    </AuthFrame>
  );
}
