// The invitations' public face: the invitation page and the room's invitation dialog.
export { InviteModal } from './InviteModal';
export { InvitePage } from './InvitePage';
