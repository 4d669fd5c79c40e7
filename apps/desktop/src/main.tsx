import { createRoot } from 'react-dom/client';
import { App } from './App';
import { DialogProvider } from './components/Dialog';
import { UpdaterDialog } from './components/UpdaterDialog';
import { initTheme } from './lib/theme';
import { AuthProvider } from './hooks/use-auth';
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
      <UpdaterDialog />
    </AuthProvider>
  </DialogProvider>,
);
