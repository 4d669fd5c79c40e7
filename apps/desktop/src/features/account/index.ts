// The account's public face: sign-in pages, the signed-in user, the account client's operations, the device key, protected values, notifications and the account's settings sections.
export { AuthSuccessPage } from './AuthSuccessPage';
export { ChangePasswordPage } from './ChangePasswordPage';
export { ForgotPasswordPage } from './ForgotPasswordPage';
export { LoginPage } from './LoginPage';
export { RequireAuth } from './RequireAuth';
export { ResetPasswordPage } from './ResetPasswordPage';
export { SettingsAccountSection, SettingsPasswordSection } from './SettingsAccountSection';
export { SettingsDeviceKeys } from './SettingsDeviceKeys';
export { SettingsSoundSection } from './SettingsSoundSection';
export { userLabel } from './account-settings';
export {
  type AuthUser,
  deleteMyAvatar,
  getRoomAdapters,
  getUserProfile,
  type PublicProfile,
  type RoomAdapter,
  seg,
  uploadMyAvatar,
  type UsageOption,
} from './auth-api';
export { ensureIdentityKey, type IdentityKey } from './identity';
export { fileToAvatarDataUrl } from './image';
export {
  getRoomNotifyMode,
  maybeNotify,
  notifyBody,
  type NotifyInput,
  requestNotifyPermission,
  type RoomNotifyMode,
  setRoomNotifyMode,
  textMentions,
} from './notifications';
export { setPendingInvite } from './pending-invite';
export { readProtected, writeProtected } from './protected';
export { AuthProvider, useAuth } from './use-auth';
export { useSaving } from './use-saving';
