import { useEffect, useState } from 'preact/hooks';
import { navigate } from '../router';
import { homeFor, loadMe } from '../session';
import { AuthFrame } from '../ui/brand';
import { Button, LoadingBlock, Notice } from '../ui/components';

// The root address only decides where the visitor belongs.
export function RootScreen() {
  const [problem, setProblem] = useState('');

  const route = () => {
    setProblem('');
    void loadMe().then((state) => {
      if (state.status === 'ready') {
        navigate(homeFor(state.me), { replace: true });
      } else if (state.status === 'anonymous') {
        navigate('/login/', { replace: true });
      } else if (state.status === 'error') {
        setProblem(state.message);
      }
    });
  };

  useEffect(() => {
    document.title = 'Korvel';
    route();
  }, []);

  return (
    <AuthFrame>
      {problem ? (
        <>
          <Notice tone="error" title="The panel did not answer">
            {problem}
          </Notice>
          <Button onClick={() => window.location.reload()}>Try again</Button>
        </>
      ) : (
        <LoadingBlock label="Opening your panel…" />
      )}
    </AuthFrame>
  );
}
