// The route table: every view is a child of the frame, routes live in the address fragment.
import { createHashRouter, RouterProvider } from 'react-router';
import { AppShell } from './AppShell';
import { ChatLayout, EmptyState } from './ChatLayout';
import { RouteError } from '../components/ErrorBoundary';
import {
  AuthSuccessPage,
  ChangePasswordPage,
  ForgotPasswordPage,
  LoginPage,
  RequireAuth,
  ResetPasswordPage,
} from '../features/account';
import { InvitePage } from '../features/invitations';
import { RoomPage } from '../features/room';
import { SettingsPage } from './SettingsPage';

// Every route has its own error screen, so a view that cannot be drawn takes only itself down:
// the frame, the room list and the other routes stay.
const fault = { errorElement: <RouteError /> };

export const router = createHashRouter([
  {
    element: <AppShell />,
    ...fault,
    children: [
      { path: '/', element: <LoginPage />, ...fault },
      { path: 'auth-success', element: <AuthSuccessPage />, ...fault },
      { path: 'forgot-password', element: <ForgotPasswordPage />, ...fault },
      { path: 'reset-password', element: <ResetPasswordPage />, ...fault },
      { path: 'change-password', element: <ChangePasswordPage />, ...fault },
      {
        path: 'settings',
        ...fault,
        element: (
          <RequireAuth>
            <SettingsPage />
          </RequireAuth>
        ),
      },
      { path: 'invite/:token', element: <InvitePage />, ...fault },
      {
        path: 'rooms',
        ...fault,
        element: (
          <RequireAuth>
            <ChatLayout />
          </RequireAuth>
        ),
        children: [
          { index: true, element: <EmptyState />, ...fault },
          { path: ':roomId', element: <RoomPage />, ...fault },
        ],
      },
    ],
  },
]);

export function App() {
  return <RouterProvider router={router} />;
}
