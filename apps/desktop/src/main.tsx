import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { DialogProvider } from './components/Dialog';
import { ViewBoundary } from './components/ErrorBoundary';
import { UpdaterDialog } from './features/updates';
import { initTheme } from './lib/theme';
import { AuthProvider } from './features/account';
import './styles/index.css';
import './styles/room.css';

// Before anything is drawn, so a dark page never flashes light.
initTheme();

const root = document.getElementById('root');
if (!root) throw new Error('#root element missing');

createRoot(root).render(
  <DialogProvider>
    <AuthProvider>
      <App />
      <ViewBoundary where="update prompt">
        <UpdaterDialog />
      </ViewBoundary>
    </AuthProvider>
  </DialogProvider>,
);
