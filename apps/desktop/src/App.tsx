// The route table: every view is a child of the frame, routes live in the address fragment.
import { createHashRouter, RouterProvider } from 'react-router';
import { AppShell } from './components/AppShell';
import { ChatLayout, EmptyState } from './components/ChatLayout';
import { RequireAuth } from './components/RequireAuth';
import { AuthSuccessPage } from './pages/AuthSuccessPage';
import { ChangePasswordPage } from './pages/ChangePasswordPage';
import { ForgotPasswordPage } from './pages/ForgotPasswordPage';
import { InvitePage } from './pages/InvitePage';
import { LoginPage } from './pages/LoginPage';
import { ResetPasswordPage } from './pages/ResetPasswordPage';
import { RoomPage } from './pages/RoomPage';
import { SettingsPage } from './pages/SettingsPage';

export const router = createHashRouter([
  {
    element: <AppShell />,
    children: [
      { path: '/', element: <LoginPage /> },
      { path: 'auth-success', element: <AuthSuccessPage /> },
      { path: 'forgot-password', element: <ForgotPasswordPage /> },
      { path: 'reset-password', element: <ResetPasswordPage /> },
      { path: 'change-password', element: <ChangePasswordPage /> },
      {
        path: 'settings',
        element: (
          <RequireAuth>
            <SettingsPage />
          </RequireAuth>
        ),
      },
      { path: 'invite/:token', element: <InvitePage /> },
      {
        path: 'rooms',
        element: (
          <RequireAuth>
            <ChatLayout />
          </RequireAuth>
        ),
        children: [
          { index: true, element: <EmptyState /> },
          { path: ':roomId', element: <RoomPage /> },
        ],
      },
    ],
  },
]);

export function App() {
  return <RouterProvider router={router} />;
}
