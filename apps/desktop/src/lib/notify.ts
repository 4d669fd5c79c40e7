// Notification permission. The rest of the notification and sound logic arrives with the
// room screens; the account session only asks for permission after a sign-in.

export type NotifyPermission = 'granted' | 'denied' | 'default';

export async function requestNotifyPermission(): Promise<NotifyPermission> {
  if (typeof Notification === 'undefined') return 'denied';
  if (Notification.permission === 'granted' || Notification.permission === 'denied') return Notification.permission;
  try {
    return await Notification.requestPermission();
  } catch {
    return 'denied';
  }
}
