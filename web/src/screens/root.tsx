import { useEffect } from 'preact/hooks';
import { navigate } from '../router';
import { homeFor, loadMe } from '../session';
import { AuthFrame } from '../ui/brand';
import { LoadingBlock } from '../ui/components';

// The root address only decides where the visitor belongs; when the panel cannot say who the
// visitor is, for whatever reason, the log-in page is where they can find out.
export function RootScreen() {
  useEffect(() => {
    document.title = 'Korvel';
    void loadMe().then((state) => {
      if (state.status === 'ready') {
        navigate(homeFor(state.me), { replace: true });
      } else if (state.status !== 'loading') {
        navigate('/login/', { replace: true });
      }
    });
  }, []);

  return (
    <AuthFrame>
      <LoadingBlock label="Opening your panel…" />
    </AuthFrame>
  );
}
