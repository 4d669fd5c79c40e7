// The room's public face: the room page and the room list.
export { RoomList } from './RoomList';
export { RoomPage } from './RoomPage';
