// The updates' public face: the dialog that offers a new release.
export { UpdaterDialog } from './UpdaterDialog';
